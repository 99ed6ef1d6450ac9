// ConnStream: a Conn seen as a Boost.Asio SyncReadStream/SyncWriteStream, so
// Beast's synchronous HTTP reader and writer run over our connections. Used
// by the thread that owns the read (and write) side of the Conn.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <vector>

#include "net/conn.h"

namespace tq::net {

// Holds only a reference, so the Conn must outlive the stream. The overloads with an error code
// turn a NetError into an Asio code and keep the original in last_; the throwing overloads call
// them and raise that original again, with its kind and text.
class ConnStream {
public:
    explicit ConnStream(Conn& conn) : conn_(conn) {}

    // Makes at most one Conn::read, into the first buffer that has room: of buffers sized 0, 512
    // and 1024, the 512 one is used. A short count is normal and the caller asks again. If all
    // buffers are empty, it returns 0 with no error and leaves the connection alone.
    template <typename MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            try {
                size_t n = conn_.read(b.data(), b.size());
                // Conn reports the end of the stream as 0 bytes, while Asio callers expect an
                // error code for it.
                if (n == 0) ec = boost::asio::error::eof;
                return n;
            } catch (const NetError& e) {
                fail(e, ec);
                return 0;
            }
        }
        return 0;
    }

    // Passes all buffers to a single writev, which writes everything or throws, so success reports
    // the full total and never a partial count.
    template <typename ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        std::vector<iovec> iov;
        size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            // iovec has no const form, hence the cast; writev only reads from these buffers.
            iov.push_back({const_cast<void*>(b.data()), b.size()});
            total += b.size();
        }
        try {
            conn_.writev(iov.data(), static_cast<int>(iov.size()));
            return total;
        } catch (const NetError& e) {
            fail(e, ec);
            return 0;
        }
    }

    template <typename MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) rethrow(ec);
        return n;
    }

    template <typename ConstBuffers>
    size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) rethrow(ec);
        return n;
    }

    // The connection failure behind the last error code, if any.
    const std::optional<NetError>& lastError() const { return last_; }

private:
    // Kind::Io falls through to connection_reset. The code loses the message text, which survives
    // only in last_.
    void fail(const NetError& e, boost::system::error_code& ec) {
        last_ = e;
        if (e.timeout()) {
            ec = boost::asio::error::timed_out;
        } else if (e.closed()) {
            ec = boost::asio::error::operation_aborted;
        } else if (e.eof()) {
            ec = boost::asio::error::eof;
        } else {
            ec = boost::asio::error::connection_reset;
        }
    }
    [[noreturn]] void rethrow(const boost::system::error_code& ec) {
        // An end of stream seen as a 0-byte read stores no NetError, so one of kind Eof is made
        // below.
        if (last_) throw *last_;
        throw NetError(NetError::Kind::Eof, "EOF");
    }

    Conn& conn_;
    std::optional<NetError> last_;
};

}  // namespace tq::net
