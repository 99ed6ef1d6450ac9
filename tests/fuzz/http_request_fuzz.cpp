// Feeds arbitrary bytes to the HTTP request loop of one connection, through
// an in-memory connection, with handlers that touch every request helper.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http_server.h"

namespace {

// Reads come from the input, in small pieces to exercise partial parses;
// writes are dropped. One thread.
class MemConn : public tq::net::Conn {
public:
    MemConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(void* buf, size_t len) override {
        size_t n = std::min({len, size_ - at_, static_cast<size_t>(7)});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return n;
    }
    void write(const void*, size_t) override {}
    void writev(const iovec*, int) override {}
    void close() override {}
    void setReadDeadline(tq::net::Deadline) override {}
    void setWriteDeadline(tq::net::Deadline) override {}
    std::string localAddr() const override { return "127.0.0.1:80"; }
    std::string remoteAddr() const override { return "127.0.0.1:5000"; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

tq::net::ServeMux& mux() {
    static tq::net::ServeMux* m = [] {
        auto* mx = new tq::net::ServeMux;
        mx->handle("/", [](tq::net::ResponseWriter& w, tq::net::Request& r) {
            auto form = r.form();
            auto cred = r.basicAuth();
            auto cookies = r.cookies();
            w.write(form.encode() + (cred ? cred->user : "") + std::to_string(cookies.size()));
        });
        mx->handle("/sub/", [](tq::net::ResponseWriter& w, tq::net::Request& r) { redirect(w, r, r.rawQuery, 302); });
        mx->handle("/hijack", [](tq::net::ResponseWriter& w, tq::net::Request&) { w.hijack(); });
        return mx;
    }();
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tq::net::HttpServerOptions opts;
    opts.maxHeaderBytes = 8192;
    opts.maxBodyBytes = 1 << 16;
    auto conn = std::make_shared<MemConn>(data, size);
    tq::net::serveConn(conn, mux().handler(), opts);
    return 0;
}
