// Text form of values as the log lines show them: strings as they are,
// numbers in decimal, failures by their message, lists as "[a b]", absent
// values as "<nil>". Pure functions, any thread.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tq::util {

// Zero and magnitudes from 1e-4 up to but not including 1e21 print without an exponent; 1e21
// itself gives "1e+21" and 0.00001 gives "1e-05".
std::string FormatFloat(double v);  // shortest form that reads back, Go style

// Lets a type of the program's own be logged by giving it a const String() method; AppendValue
// tries this last, after the built-in forms.
template <typename T>
concept HasString = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
void AppendValue(std::string& out, const T& v);

namespace detail {
// These traits recognise the template whatever its arguments, which std::is_same cannot do.
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_smart : std::false_type {};
template <typename T> struct is_smart<std::shared_ptr<T>> : std::true_type {};
template <typename T> struct is_smart<std::unique_ptr<T>> : std::true_type {};
}  // namespace detail

template <typename T>
void AppendValue(std::string& out, const T& v) {
    using D = std::decay_t<T>;
    // The order of the branches matters: bool and char are integral types too, so they must be
    // picked out before the general integer case.
    if constexpr (std::is_same_v<D, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        out += "<nil>";
    } else if constexpr (std::is_same_v<D, char>) {
        out += std::to_string(static_cast<int>(v));  // a byte prints as its number
    } else if constexpr (std::is_integral_v<D>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        out += FormatFloat(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        // Only real pointers can be null; a string literal arrives as an array and skips the test.
        // A string_view must not be built from a null pointer.
        if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
            if (v == nullptr) { out += "<nil>"; return; }
        }
        out += std::string_view(v);
    } else if constexpr (std::is_base_of_v<std::exception, D>) {
        out += v.what();
    } else if constexpr (std::is_same_v<D, std::exception_ptr>) {
        if (!v) { out += "<nil>"; return; }
        // An exception_ptr cannot be inspected directly, so it is rethrown and caught here to
        // reach its message.
        try { std::rethrow_exception(v); }
        catch (const std::exception& e) { out += e.what(); }
        catch (...) { out += "unknown error"; }
    } else if constexpr (detail::is_optional<D>::value || detail::is_smart<D>::value) {
        // The held value is formatted by its own type, so an optional holding 5 prints as "5".
        if (!v) out += "<nil>"; else AppendValue(out, *v);
    } else if constexpr (detail::is_vector<D>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ' ';
            first = false;
            // Recursion handles nested lists: {{1, 2}, {3}} prints as "[[1 2] [3]]", and an empty
            // list as "[]".
            AppendValue(out, e);
        }
        out += ']';
    } else if constexpr (HasString<D>) {
        out += v.String();
    } else {
        // The condition depends on D, so it fails only when an unsupported type is actually used,
        // at compile time.
        static_assert(sizeof(D) == 0, "no log text form for this type");
    }
}

// Arguments joined by single spaces.
template <typename... A>
std::string JoinValues(const A&... args) {
    // The fold below runs left to right: ("a", 5, nullptr) gives "a 5 <nil>", and no arguments
    // give an empty string.
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), first = false, AppendValue(out, args)), ...);
    return out;
}

}  // namespace tq::util
