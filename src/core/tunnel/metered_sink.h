// A relay sink that adds every chunk it wrote on to the role's count of
// bytes relayed in one direction (tq_relayed_bytes_total). Written only by
// the task of that direction; the counter is atomic.
#pragma once

#include <string_view>

#include "conf/config.h"
#include "core/tunnel/relay.h"
#include "util/metrics.h"

namespace tq::core {

inline util::metrics::Counter& RelayedBytes(const conf::Config& c, const char* direction) {
    return c.Metrics->CounterOf("tq_relayed_bytes_total", "Bytes relayed, by direction.", {{"direction", direction}});
}

class MeteredSink : public RelaySink {
public:
    MeteredSink(RelaySink& inner, const conf::Config& c, const char* direction)
        : inner_(inner), bytes_(RelayedBytes(c, direction)) {}
    void Write(std::string_view chunk) override {
        inner_.Write(chunk);
        bytes_.Add(static_cast<int64_t>(chunk.size()));
    }
    void WriteMore(std::string_view chunk) override {
        inner_.WriteMore(chunk);
        bytes_.Add(static_cast<int64_t>(chunk.size()));
    }
    void Push() override { inner_.Push(); }
    void Ended() override { inner_.Ended(); }

private:
    RelaySink& inner_;
    util::metrics::Counter& bytes_;
};

}  // namespace tq::core
