// Pieces shared by the service calls: the task that answers once, and the
// request forms of the management service. Any thread.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conf/http_client.h"
#include "conf/service_calls.h"
#include "util/panic.h"
#include "util/tasks.h"

namespace tq::conf::detail {

// An answer that is already there.
template <typename T>
Answer<T> answered(T value) {
    auto answer = std::make_shared<util::Chan<T>>();
    answer->trySend(std::move(value));
    return answer;
}

// Runs `work` as the task `name`, or on this thread when AwaitHere waits for
// it at once. Its value is the answer; a failure is logged with
// PanicRecovery and answered with `onFailure`, or by closing the queue when
// that is empty.
template <typename T, typename Work>
Answer<T> startCall(const char* name, std::optional<T> onFailure, Work work) {
    auto answer = std::make_shared<util::Chan<T>>();
    auto run = [answer, name, onFailure = std::move(onFailure), work = std::move(work)]() mutable {
        std::optional<T> value;
        try {
            value = work();
        } catch (...) {
            util::PanicRecovery(std::current_exception(), name);
            value = std::move(onFailure);
        }
        if (value) answer->trySend(std::move(*value));
        else answer->close();
    };
    if (std::exchange(callHere, false)) run();
    else util::ProcessTasks().Start(name, std::move(run));
    return answer;
}

// A failure whose text is the one the call's log line must show.
[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

enum class Auth { Basic, Bearer };

// `method` on ServiceURL + path with the zone header and "Basic "/"Bearer "
// + credential. Throws util::UrlError when no request can be made of it.
HttpRequest serviceRequest(const Config& c, const std::string& method, const std::string& path, Auth scheme,
                           const std::string& credential, std::string body = "");

// ServiceReq through the record's proxy; fails with `failure` when no body came.
// `keepConnection` as for ServiceReq.
std::string requestOrFail(const Config& c, const HttpRequest& req, const std::string& failure,
                          bool keepConnection = false);

// Go's %v text of a decoded JSON value ("map[k:v ...]", "[a b]").
std::string valueText(const nlohmann::json& v);

}  // namespace tq::conf::detail
