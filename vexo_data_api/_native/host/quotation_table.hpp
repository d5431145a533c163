// The table of futures day quotations: read by the MySQL data service and
// named by the note on a contract without rows.
#pragma once

namespace vx {

inline constexpr char QUOTE_TABLE[] = "pallendor_china_day_quotation.china_future_day_quotation";

}  // namespace vx
