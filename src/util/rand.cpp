/*
 * Draws each character uniformly from the chosen alphabet, using a generator that is created and
 * seeded on the first draw.
 */
#include "util/rand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace tq::util {

namespace {
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr std::string_view kDigits = "1234567890";

std::mutex g_mu;
std::mt19937_64& generator() {
    static std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    return gen;
}
}  // namespace

std::string RandStringRunes(int n, bool digitsOnly) {
    std::string_view alphabet = digitsOnly ? kDigits : kLetters;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out;
    out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    // The generator's state changes with every draw, so the lock is held for the whole string; n
    // of zero or less draws nothing and gives an empty string.
    std::lock_guard lk(g_mu);
    for (int i = 0; i < n; ++i) out += alphabet[pick(generator())];
    return out;
}

}  // namespace tq::util
