/*
 * Runs tables of addresses through the filter and through the choice of which caller address gets
 * judged. A row holds the lists, the input and the expected result, and a failure prints the
 * input. IpFilter decides from an allow list and a block list, while CheckedCaller picks an
 * address from the forwarded lines or the connection, depending on the proxies list.
 */
#include "util/ip_filter.h"

#include <gtest/gtest.h>

namespace tq::util {
namespace {

// Both entries are needed: the rows below show that neither family's catch-all admits the other.
const std::vector<std::string> kDefault = {"0.0.0.0/0", "::/0"};

TEST(IpFilter, ValidateAddressChains) {
    struct Case {
        std::vector<std::string> white, block;
        std::string input;
        // Loopback passes even with an empty allow list or when blocked; for other addresses a
        // block entry beats an allow entry.
        bool ok;
    } cases[] = {
        {kDefault, {}, "10.0.0.5:80", true},
        {kDefault, {}, "10.0.0.5", true},
        {kDefault, {}, "[2001:db8::1]:443", true},
        {kDefault, {}, "2001:db8::1", true},
        {{" 10.0.0.0/8 "}, {}, "10.1.2.3, 192.168.1.9", false},
        {{"10.0.0.0/8"}, {}, "10.1.2.3, 10.9.9.9:1", true},
        {kDefault, {}, "10.1.2.3,192.168.1.9", false},
        {kDefault, {}, "not-an-ip", false},
        {{"::/0"}, {}, "10.0.0.5", false},
        {{"::/0"}, {}, "::ffff:10.0.0.5", false},
        {{"0.0.0.0/0"}, {}, "2001:db8::1", false},
        {{"10.0.0.0/8"}, {"10.0.0.7"}, "10.0.0.7:9", false},
        {{"10.0.0.0/8"}, {" ::ffff:10.0.0.7 "}, "10.0.0.7", false},
        {{"10.0.0.0/8"}, {"192.168.1.9"}, "192.168.1.9", false},
        {{"10.0.0.0/8"}, {"bogus", "10.0.0.8"}, "10.0.0.7", true},
        {{"10.0.0.0/33"}, {}, "10.0.0.1", false},
        {{"::ffff:10.0.0.0/104"}, {}, "10.1.1.1", true},
        {{"::ffff:0.0.0.0/0"}, {}, "10.1.1.1", false},  // masks to "::", an IPv6 network
        {{"::ffff:0.0.0.0/95"}, {}, "10.1.1.1", false},
        {{"10.0.0.0/0008"}, {}, "10.1.1.1", true},      // leading zeros in the length
        {{}, {"127.0.0.1"}, "127.0.0.1:5000", true},
        {{}, {}, "::1", true},
        {{}, {}, "127.9.9.9, ::1", true},
    };
    for (const auto& c : cases) {
        IpFilter f{c.white, c.block};
        EXPECT_EQ(f.Validate(c.input), c.ok) << c.input;
    }
}

TEST(IpFilter, ValidateReportedAddresses) {
    struct Case {
        // Here each address is its own element. No addresses at all pass, but an empty string is
        // refused as an address.
        std::vector<std::string> white, block, input;
        bool ok;
    } cases[] = {
        {kDefault, {}, {}, true},
        {kDefault, {}, {"10.0.0.5", "fe80::1"}, true},
        {{"10.0.0.0/8"}, {}, {"127.0.0.1", "::1", "10.2.2.2"}, true},
        {{"10.0.0.0/8"}, {}, {"10.2.2.2", "192.168.0.1"}, false},
        {{"10.0.0.0/8"}, {"10.2.2.2"}, {"10.2.2.2"}, false},
        {kDefault, {}, {""}, false},
        {{"::/0"}, {}, {"10.0.0.5"}, false},
    };
    for (const auto& c : cases) {
        IpFilter f{c.white, c.block};
        EXPECT_EQ(f.ValidateObj(c.input), c.ok) << testing::PrintToString(c.input);
    }
}

TEST(IpFilter, ListHelpersSkipBadEntries) {
    EXPECT_TRUE(IpFilter::IsInCidrList({"junk", "192.168.0.0/16"}, "192.168.4.4"));
    EXPECT_FALSE(IpFilter::IsInCidrList({"192.168.0.0/16"}, "192.169.0.1"));
    // The mapped and the plain form of an IPv4 address count as equal.
    EXPECT_TRUE(IpFilter::IsInIpList({"x", "::ffff:1.2.3.4"}, "1.2.3.4"));
    EXPECT_FALSE(IpFilter::IsInIpList({"1.2.3.5"}, "1.2.3.4"));
}

TEST(CheckedCaller, ForwardedForCountsOnlyAsATrustedProxySawIt) {
    const std::vector<std::string> proxies = {"192.0.2.10", " 198.51.100.0/24 "};
    struct Case {
        // Header lines in order of arrival. The right-most entry of the last non-blank line
        // counts, and here a comma separates with or without a space.
        std::vector<std::string> lines;
        // judged is the chosen text unchanged, so a port stays on it.
        std::string remote, judged;
    } cases[] = {
        // A proxy that appends its own line: the forged first line is ignored.
        {{"10.1.2.3", "203.0.113.7"}, "127.0.0.1:4000", "203.0.113.7"},
        {{"10.1.2.3, 203.0.113.7"}, "[::1]:4000", "203.0.113.7"},
        {{"10.1.2.3", "203.0.113.7:5100"}, "192.0.2.10:4000", "203.0.113.7:5100"},
        {{"10.1.2.3,203.0.113.7"}, "198.51.100.44:4000", "203.0.113.7"},
        {{"", "203.0.113.7", ""}, "127.0.0.1:4000", "203.0.113.7"},
        // Not from a trusted proxy: the header is the caller's own say.
        {{"10.1.2.3"}, "192.0.2.11:4000", "192.0.2.11:4000"},
        {{"10.1.2.3"}, "not-an-address", "not-an-address"},
        // Nothing forwarded: the connection's own address.
        {{}, "127.0.0.1:4000", "127.0.0.1:4000"},
        {{" "}, "192.0.2.10:4000", "192.0.2.10:4000"},
        // A trailing comma leaves an empty right-most entry, which no list admits.
        {{"203.0.113.7, "}, "127.0.0.1:4000", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckedCaller(c.lines, c.remote, proxies), c.judged) << testing::PrintToString(c.lines) << " " << c.remote;
}

}  // namespace
}  // namespace tq::util
