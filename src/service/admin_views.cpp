/*
 * Reads records from the store and shapes each kind into a View holding the same data twice: text
 * cells under a header, and JSON objects. The command line prints either form, and the admin page
 * sends the JSON. Cells follow the header by position, so a new column has to be added to both at
 * the same place.
 */
#include "admin_views.h"

namespace tq::service::admin {
namespace {

using json = nlohmann::ordered_json;

// Both branches are spelled out as json because the conditional needs one common type.
json timeOrNull(const std::optional<int64_t>& t) { return t ? json(UtcText(*t)) : json(nullptr); }

}  // namespace

View AgentsView(Store& store) {
    View v{{"ID", "GROUPS", "CREATED"}};
    for (const auto& a : store.Agents()) {
        v.rows.push_back({a.Id, Joined(a.Groups), UtcText(a.Created)});
        // Lists stay arrays here, while the row above joins them into one cell.
        v.json.push_back({{"id", a.Id}, {"groups", a.Groups}, {"created", UtcText(a.Created)}});
    }
    return v;
}

View TokensView(Store& store) {
    View v{{"ID", "AGENTS", "ORIGIN", "CREATED", "EXPIRES", "REVOKED", "LAST-USED"}};
    for (const auto& t : store.Tokens()) {
        v.rows.push_back({t.Id, Joined(t.Agents), t.Origin, UtcText(t.Created), TimeOrDash(t.Expires),
                          TimeOrDash(t.Revoked), TimeOrDash(t.LastUsed)});
        v.json.push_back({{"id", t.Id}, {"agents", t.Agents}, {"origin", t.Origin}, {"created", UtcText(t.Created)},
                          {"expires", timeOrNull(t.Expires)}, {"revoked", timeOrNull(t.Revoked)},
                          {"last_used", timeOrNull(t.LastUsed)}});
    }
    return v;
}

View ClientsView(Store& store) {
    View v{{"ID", "AGENTS", "CREATED"}};
    for (const auto& k : store.Clients()) {
        v.rows.push_back({k.Id, Joined(k.Agents), UtcText(k.Created)});
        v.json.push_back({{"id", k.Id}, {"agents", k.Agents}, {"created", UtcText(k.Created)}});
    }
    return v;
}

View GatewaysView(Store& store, int64_t expirySeconds) {
    View v{{"KEY", "ZONE", "ADDRESS", "FIRST-REPORT", "LAST-REPORT", "LIVE"}};
    const int64_t liveSince = UnixNow() - expirySeconds;
    for (const auto& g : store.Gateways()) {
        // The limit itself still counts as live: with an expiry of 90 at second 1000, a last
        // report at 910 is live and one at 909 is not.
        const bool live = g.LastReport >= liveSince;
        v.rows.push_back({g.Key, g.Zone, g.Address, UtcText(g.FirstReport), UtcText(g.LastReport), live ? "yes" : "no"});
        v.json.push_back({{"key", g.Key}, {"zone", g.Zone}, {"address", g.Address},
                          {"first_report", UtcText(g.FirstReport)}, {"last_report", UtcText(g.LastReport)},
                          {"live", live}});
    }
    return v;
}

View UsageView(Store& store, const UsageQuery& q) {
    View v{{"GATEWAY", "ZONE", "BYTES", "REPORTS", "FIRST", "LAST"}};
    // The extra column comes from the query but the cell below from the record's Day, so rows line
    // up only if the store sets Day exactly when ByDay is asked for.
    if (q.ByDay) v.header.insert(v.header.begin(), "DAY");
    for (const auto& u : store.Usage(q)) {
        Cells row{u.Gateway, u.Zone, std::to_string(u.Bytes), std::to_string(u.Reports), UtcText(u.First),
                  UtcText(u.Last)};
        json o{{"gateway", u.Gateway}, {"zone", u.Zone}, {"bytes", u.Bytes}, {"reports", u.Reports},
               {"first", UtcText(u.First)}, {"last", UtcText(u.Last)}};
        if (u.Day) {
            // The first 10 characters of the time are its date, such as 2026-01-02. It leads the
            // row but ends the JSON object, as ordered_json keeps insertion order.
            const std::string day = UtcText(*u.Day).substr(0, 10);
            row.insert(row.begin(), day);
            o["day"] = day;
        }
        v.rows.push_back(std::move(row));
        v.json.push_back(std::move(o));
    }
    return v;
}

}  // namespace tq::service::admin
