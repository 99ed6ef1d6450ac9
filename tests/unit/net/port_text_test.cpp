// Port texts: every listen and dial refuses a text that is not a port
// number, naming it, before any socket is made; a number that does not fit
// in 16 bits must not wrap around to another port.
#include <gtest/gtest.h>

#include "net/addr.h"
#include "net/dial.h"
#include "net/listener.h"

namespace tq::net {
namespace {

TEST(PortText, MalformedPortsAreRefusedByListenAndDialNamingTheText) {
    const char* const refused[] = {"70000", "65536", "4294967376", "99999999999999999999", "-1", "+80", " 80", "80 ",
                                   "", "80x", "0x50", "http", "8 0"};
    for (const char* text : refused) {
        SCOPED_TRACE(std::string("[") + text + "]");
        EXPECT_THROW(parsePort(text), std::invalid_argument);
        const std::string named = std::string("invalid port \"") + text + "\"";
        for (const char* host : {"", "127.0.0.1"}) {
            try {
                Listener::listen(host, text);
                ADD_FAILURE() << "listened on " << host;
            } catch (const NetError& e) {
                EXPECT_EQ(std::string(e.what()), "listen tcp " + joinHostPort(host, text) + ": " + named);
            }
        }
        try {
            dial("127.0.0.1", text, std::chrono::seconds(2));
            ADD_FAILURE() << "dialled";
        } catch (const NetError& e) {
            EXPECT_EQ(std::string(e.what()), "dial tcp 127.0.0.1:" + std::string(text) + ": " + named);
        }
    }
}

TEST(PortText, DecimalPortsAreTakenAsTheirNumber) {
    const struct {
        const char* text;
        uint16_t number;
    } cases[] = {{"0", 0}, {"1", 1}, {"080", 80}, {"65535", 65535}, {"0000000000065535", 65535}};
    for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.number) << c.text;

    // A listener on a port the kernel picked is reached through its text.
    auto l = Listener::listen("127.0.0.1", "00");
    auto conn = dial("127.0.0.1", "0" + l->port(), std::chrono::seconds(2));
    l->accept()->close();
    conn->close();
}

}  // namespace
}  // namespace tq::net
