// Feeds arbitrary bytes to the frame reader as if a peer had sent them. The
// first byte picks the side and whether deflate was negotiated.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "net/ws/conn.h"

namespace {

// Reads hand out the input in small, varying pieces; writes go nowhere.
class InputConn : public tq::net::Conn {
public:
    InputConn(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t read(void* buf, size_t len) override {
        if (closed_) throw tq::net::NetError(tq::net::NetError::Kind::Closed, "closed");
        const size_t k = std::min({len, n_ - pos_, size_t(1 + (pos_ * 7) % 61)});
        std::memcpy(buf, p_ + pos_, k);
        pos_ += k;
        return k;
    }
    void write(const void*, size_t) override {}
    void writev(const iovec*, int) override {}
    void close() override { closed_ = true; }
    void setReadDeadline(tq::net::Deadline) override {}
    void setWriteDeadline(tq::net::Deadline) override {}
    std::string localAddr() const override { return "local"; }
    std::string remoteAddr() const override { return "remote"; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    tq::net::ws::ConnOptions o;
    o.server = data[0] & 1;
    o.compression = data[0] & 2;
    o.readBufferSize = 64 + data[0];
    auto c = std::make_shared<tq::net::ws::Conn>(std::make_shared<InputConn>(data + 1, size - 1), o);
    c->SetReadLimit(1 << 20);
    const bool streamed = data[0] & 4;
    try {
        for (;;) {
            if (streamed) {
                auto next = c->Next();
                if (next.end) break;
                char buf[7];
                next.reader.Read(buf, sizeof buf);  // the rest is discarded by the next call
            } else {
                c->ReadMessage();
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
