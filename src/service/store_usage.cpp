// Gateway instances and the usage ledger of the store.
#include <limits>

#include "store.h"

namespace tq::service {

// Records a grant once per handshake and returns whether this call was the one that did. Ledger
// and gateway row change in one transaction.
bool Store::GrantUsage(const UsageGrant& g) {
    const int64_t now = UnixNow();
    const std::string key = g.GatewayId + ":" + g.ReferenceId;
    bool fresh = false;
    transact([&](sql::Db& db) {
        // On a repeated handshake the insert is skipped and RETURNING gives no row, so fresh is
        // false and the bytes are not counted twice.
        fresh = !db.Run("INSERT INTO usage_ledger (handshake, gateway_key, zone, bytes, granted)"
                        " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (handshake) DO NOTHING RETURNING handshake",
                        {g.Handshake, key, g.Zone, g.Bytes, now})
                     .empty();
        // Runs for a repeated handshake too, since the gateway did report. A new row gets the same
        // time in both report columns; later only last_report moves.
        db.Run("INSERT INTO gateways (gateway_key, gateway_id, reference_id, zone, address, first_report, last_report)"
               " VALUES ($1, $2, $3, $4, $5, $6, $6) ON CONFLICT (gateway_key) DO UPDATE SET zone = excluded.zone,"
               " address = excluded.address, last_report = excluded.last_report",
               {key, g.GatewayId, g.ReferenceId, g.Zone, g.Address, now});
    });
    return fresh;
}

bool Store::WasGranted(const std::string& handshake) {
    return !run("SELECT 1 FROM usage_ledger WHERE handshake = $1", {handshake}).empty();
}

std::vector<GatewayRecord> Store::Gateways(const std::string& zone) {
    std::vector<GatewayRecord> out;
    // An empty zone makes the first condition true for every row and so lists all gateways.
    for (const auto& r : run("SELECT gateway_key, gateway_id, reference_id, zone, address, first_report, last_report"
                             " FROM gateways WHERE $1 = '' OR zone = $1 ORDER BY gateway_key",
                             {zone}))
        out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5), r.Int(6)});
    return out;
}

std::vector<UsageRow> Store::Usage(const UsageQuery& q) {
    // Rounds down to the start of the UTC day: 172900 - 172900 % 86400 = 172800. Without ByDay a
    // constant 0 holds the first column's place, so the column numbers below stay the same.
    const std::string day = q.ByDay ? "granted - granted % 86400" : "0", keys = q.ByDay ? "1, 2, 3" : "2, 3";
    // Since is included and Until is not, so adjoining periods count no grant twice.
    const sql::Rows rows = run("SELECT " + day + ", gateway_key, zone, SUM(bytes), COUNT(*), MIN(granted), MAX(granted)"
                               " FROM usage_ledger WHERE granted >= $1 AND granted < $2"
                               " GROUP BY " + keys + " ORDER BY " + keys,
                               {q.Since.value_or(std::numeric_limits<int64_t>::min()),
                                q.Until.value_or(std::numeric_limits<int64_t>::max())});
    std::vector<UsageRow> out;
    for (const auto& r : rows)
        out.push_back({q.ByDay ? std::optional(r.Int(0)) : std::nullopt, r.Text(1), r.Text(2), r.Int(3), r.Int(4),
                       r.Int(5), r.Int(6)});
    return out;
}

}  // namespace tq::service
