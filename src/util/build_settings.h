// Settings that have no flag: values fixed at build time (see
// cmake/settings.cmake) that an environment variable may override. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::util {

// The 16 key bytes of the cell cipher: $TQ_CELL_KEY, else the build value.
std::string CellKey();

// PEM text of the trusted root: the file named by $TQ_ROOT_CERT_FILE, else
// the build's; empty when neither gives one.
std::string TrustedRootPem();

// The address every role's listeners bind: $TQ_BIND_ADDRESS, else "" (all
// addresses).
std::string BindAddress();

// How long a connection may take to send a whole request before it is
// closed: $TQ_HEADER_TIMEOUT seconds (a positive decimal), default 10.
std::chrono::milliseconds HeaderTimeout();

// How long the dial of a session's resource (look-up and connect) may take:
// $TQ_RESOURCE_DIAL_TIMEOUT seconds (a positive decimal), default 30.
std::chrono::milliseconds ResourceDialTimeout();

// Connections accepted and not yet upgraded or answered, at most: per
// process $TQ_MAX_PENDING_CONNS (default 1024), per source address
// $TQ_MAX_PENDING_PER_SOURCE (default 64).
size_t MaxPendingConns();
size_t MaxPendingPerSource();

// Seconds between a gateway's usage reports: $TQ_USAGE_REPORT_SECONDS (a
// positive whole number), default 60.
int64_t UsageReportSeconds();

// The proxies whose X-Forwarded-For is believed, besides loopback:
// $TQ_TRUSTED_PROXIES, addresses or CIDR blocks separated by commas.
std::vector<std::string> TrustedProxies();

// Whether the 12 s removal of a client that sent nothing applies only to
// clients still waiting for their pairing: $TQ_PENDING_UNPAIRED_ONLY
// ("true"/"1"), default false (every such client).
bool PendingTimerUnpairedOnly();

// Whether the relay directions of one session share one CPU:
// $TQ_RELAY_CPU_AFFINITY ("true"/"1"), default false.
bool RelayCpuAffinity();

// The largest read size a deployment may set (TunnelReadSize).
inline constexpr size_t MAX_TUNNEL_READ_SIZE = 1 << 20;

// The size of a tunnel's reads of local connections where `standard` (128
// at the client side, 256 at the server side) is the usual one:
// $TQ_TUNNEL_READ_SIZE bytes when larger (at most 1 MiB), else `standard`.
// Only for deployments whose every agent is this program's; usage still
// counts the read size for every read.
size_t TunnelReadSize(size_t standard);

// How long positive token and group answers of the service are kept and
// reused: $TQ_SERVICE_ANSWER_CACHE seconds (a positive decimal), default 0
// (never). A revoked token is honoured for that long.
std::chrono::milliseconds ServiceAnswerCache();

// The token when -tkn is not given: $TQ_TOKEN, else the contents (trimmed)
// of the file named by $TQ_TOKEN_FILE; "" when neither.
std::string TokenFromEnvironment();

// The folder a gateway with built-in server keeps transferred files in:
// $TQ_TRANSFER_DIR, else "" (the working directory).
std::string TransferDir();

// A folder holding the front ends' "webui-assets" and "oa2-assets":
// $TQ_ASSETS_DIR, else "" (none; the working directory and the installed
// data folder are looked at anyway).
std::string AssetsDir();

// Where the watcher fetches its deployment description: $TQ_WATCHER_URL,
// else the build value.
std::string WatcherURL();

// Whether the watcher may fetch its description, and releases whose entry
// carries no sha256, over plain HTTP: $TQ_WATCHER_ALLOW_HTTP ("true"/"1"),
// default false (HTTPS only, redirects included).
bool WatcherAllowsPlainHttp();

// The most bytes one archive extraction may write: $TQ_MAX_UNPACKED_BYTES (a
// positive whole number), default 256 MiB.
uint64_t MaxUnpackedBytes();

// The platform this build runs on, named as Go releases name them: "linux",
// "darwin", "windows", ... and "amd64", "arm64", "386", ...
const char* BuildOS();
const char* BuildArch();

// The six environment names a certificate may carry (its environment
// extension): $TQ_ENVIRONMENTS, else the build's; names separated by commas,
// blanks around them dropped.
std::vector<std::string> EnvironmentNames();

// The integration service named in the renewal prompt:
// $TQ_INTEGRATION_SERVICE, else the build's.
std::string IntegrationServiceName();

}  // namespace tq::util
