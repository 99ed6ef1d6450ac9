/*
 * Turns the reason word of a refusal into a sentence for the agent's log, filled in from the
 * agent's own settings. Words are compared exactly and the first match returns; an empty or
 * unknown word reaches the last two sentences, so every input yields text.
 */
#include "core/tunnel/refusal_reason.h"

namespace tq::core {

std::string RefusalSentence(const std::string& reason, const conf::Config& own) {
    const std::string agent = "agent# " + own.Id;
    if (reason == "token")
        return "the gateway refused the token of " + agent +
               ": the service did not accept it for this agent id in the gateway's zone (see -tkn, TQ_TOKEN, "
               "TQ_TOKEN_FILE or -cid/-csc/-oa2).";
    if (reason == "group")
        return "the gateway refused " + agent + " for target server agent# " + own.TargetServerId + ": the service "
               "does not place both in group " + own.GroupID + ", or the two ids are the same (see -aid, -tid, -grp).";
    // With Id a1, TargetServerId b2 and GroupID g this reads "the gateway refused agent# a1:
    // target server agent# b2 of group g holds no connection to it", then the settings to look at.
    if (reason == "no_super_connection")
        return "the gateway refused " + agent + ": target server agent# " + own.TargetServerId + " of group " +
               own.GroupID + " holds no connection to it (is it running? see -tid, -grp).";
    if (reason == "host")
        return "the gateway refused " + agent + ": the host of this agent's -hst (" + own.GatewayHost.Host +
               ") is not the one of the gateway's own -hst.";
    if (reason == "ip") return "the gateway refused " + agent + ": its address is not allowed by the gateway's -wtl/-bkl.";
    if (reason == "session_limit") return "the gateway refused " + agent + ": it holds its most sessions; try again later.";
    if (reason == "duplicate_super")
        return "the gateway refused " + agent + ": it holds a super connection of this agent instance already.";
    if (reason == "stopping") return "the gateway refused " + agent + ": it is stopping.";
    // Stays ahead of the last return, which would print empty parentheses for an empty reason.
    if (reason.empty())
        return "the gateway refused " + agent + " without naming the reason; the gateway's log names it "
               "(token, group, target server agent or address).";
    // An unknown word is quoted as it came: "quota" gives "(quota)".
    return "the gateway refused " + agent + " (" + reason + "); the gateway's log names the cause.";
}

}  // namespace tq::core
