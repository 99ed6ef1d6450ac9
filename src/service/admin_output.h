// How the admin command line prints records: aligned tables, CSV and
// times as RFC 3339 UTC text. Pure functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tq::service::admin {

// "2026-01-02T15:04:05Z"; "-" for none in tables, null in JSON.
std::string UtcText(int64_t unixSeconds);

// Seconds of an RFC 3339 time; throws std::invalid_argument for other text.
int64_t ParseTime(const std::string& text);

using Cells = std::vector<std::string>;

// Columns padded to their widest cell, two spaces apart, the header first.
void PrintTable(std::ostream& out, const Cells& header, const std::vector<Cells>& rows);
// RFC 4180: a cell holding a comma, quote or line break is quoted.
void PrintCsv(std::ostream& out, const Cells& header, const std::vector<Cells>& rows);

std::string Joined(const std::vector<std::string>& items);  // "a,b"; "-" for none
std::string TimeOrDash(const std::optional<int64_t>& t);

}  // namespace tq::service::admin
