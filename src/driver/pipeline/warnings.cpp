// Alarms and alarm recoveries: checked, stamped with their time as RFC 3339
// text and published. Failures are returned, never logged.
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/zoned_time.h"
#include "driver/pipeline/pipeline.h"

namespace camdrv::driver {

base::Error Pipeline::WriteWarning(const base::Context& ctx, const entity::Warn& w) {
  std::string table = w.TableId;
  if (table.empty()) {
    auto r = tables_->Resolve(w.TableDataId);
    if (r.err) return r.err;
    table = std::move(r.value);
  }
  if (w.TableDataId.empty()) return base::New("设备id为空");
  // Only a cache entry can give an empty table id here.
  if (table.empty()) return base::New("表id为空");

  // A time the driver gives keeps its own zone; the time of the call is local.
  const base::ZonedTime t = w.Time ? *w.Time : base::ZonedTime::Local(base::Time::Now());

  entity::WarnSend send;
  send.ID = w.ID;
  send.Table.ID = table;
  send.TableData.TableID = "";
  send.TableData.ID = w.TableDataId;
  send.Level = w.Level;
  send.Ruleid = w.Ruleid;
  send.Fields = w.Fields;
  send.WarningType = w.WarningType;
  send.Processed = w.Processed;
  send.Time = base::FormatRFC3339(t);
  send.Alert = w.Alert;
  send.Status = w.Status;
  send.Handle = w.Handle;
  send.Desc = w.Desc;

  auto payload = base::json::Marshal(send);
  if (payload.err) return payload.err;
  return publishWithTimeout({"warningStorage", cfg_->Project, table, w.TableDataId}, payload.value);
}

base::Error Pipeline::WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                           const entity::WarnRecovery& r) {
  if (table.empty()) return base::New("表id为空");
  if (id.empty()) return base::New("设备id为空");
  // The caller names the table: a recovery is never looked up by its device.
  if (!r.ID || r.ID->empty()) return base::New("报警id为空");

  const base::ZonedTime t = r.Data.Time ? *r.Data.Time : base::ZonedTime::Local(base::Time::Now());

  entity::WarnRecoverySend send;
  send.ID = r.ID;
  send.Data.Time = base::FormatRFC3339(t);
  send.Data.Fields = r.Data.Fields;

  auto payload = base::json::Marshal(send);
  if (payload.err) return payload.err;
  return publishWithTimeout({"warningUpdate", cfg_->Project, table, id}, payload.value);
}

}  // namespace camdrv::driver
