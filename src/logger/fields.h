#pragma once
// Log fields carried by an operation's context. Callers put the module, group,
// table, table record and error detail into the context; WithContext turns
// what it finds into attributes (getFields), in one fixed order.
//
// Each writer returns a new context that holds its value under its own key
// (hiding any value put there earlier) and leaves the given one unchanged; a
// value is put even when it is empty or 0.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logger/handler.h"

namespace camdrv::logger {

// How much a record deserves attention; only values above 0 are logged.
using Focus = int64_t;

// An error that carries, beside the underlying error, a suggestion for the
// reader of the log and a focus value. Its text is the underlying error's
// text, or the suggestion when there is no underlying error.
class LogError : public base::ErrorImpl {
 public:
  LogError(std::string suggest, logger::Focus focus, base::Error err)
      : Suggest(std::move(suggest)), Focus(focus), ERR(std::move(err)) {}

  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  std::string_view TypeName() const override { return "*logger.LogError"; }

  const std::string Suggest;
  const logger::Focus Focus;
  const base::Error ERR;
};
base::Error NewLogError(std::string suggest, Focus focus, base::Error err);

base::Context NewModuleContext(const base::Context& ctx, std::string module);
base::Context NewGroupContext(const base::Context& ctx, std::string group);
base::Context NewTableContext(const base::Context& ctx, std::string table);
base::Context NewTableDataContext(const base::Context& ctx, std::string tableData);
base::Context NewDetailContext(const base::Context& ctx, std::string detail);
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest);
base::Context NewFocusContext(const base::Context& ctx, Focus focus);
// Table, then table record, then module.
base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string tableData,
                            std::string module);
// The error's text as the detail and, when the error is itself a LogError
// (not merely wrapping one), its suggestion and focus. No error: ctx itself.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err);

// Writers for the keys that nothing in the driver fills; the readers and
// getFields honour them all the same.
base::Context NewServiceContext(const base::Context& ctx, std::string service);
base::Context NewProjectContext(const base::Context& ctx, std::string project);
base::Context NewFlowContext(const base::Context& ctx, std::string flow);
base::Context NewTraceIDContext(const base::Context& ctx, std::string traceID);
base::Context NewUserIDContext(const base::Context& ctx, std::string userID);
base::Context NewTagContext(const base::Context& ctx, std::string tag);
base::Context NewStackContext(const base::Context& ctx, base::Error err);

// The service name; without one in the context, the configured ServiceName
// of the process-wide logger.
std::string FromServiceContext(const base::Context& ctx);
// The project id; without one in the context, the configured ProjectId.
std::string FromProjectContext(const base::Context& ctx);
std::string FromTableContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromModuleContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
Focus FromFocusContext(const base::Context& ctx);
// The error under the stack key; empty when there is none.
base::Error FromStackContext(const base::Context& ctx);

// The attributes that WithContext binds for ctx, in their fixed order.
Attrs getFields(const base::Context& ctx);

}  // namespace camdrv::logger
