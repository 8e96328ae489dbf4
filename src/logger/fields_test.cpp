/*
 * Tests that getFields lists context fields in its fixed order whatever order they were put in,
 * skips empty ones, and falls back to the process-wide logger's service and project as they stand
 * when the list is built. Also checks what NewErrorContext puts for plain, LogError and wrapped
 * errors, and what the readers return on a bare context. The last test checks whole records
 * written by a JSON Handler after WithContext, including fields repeated when bound twice. Each
 * test resets the process-wide logger through initWith, so its expectations depend only on its own
 * call.
 */
#include "logger/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/trace.h"
#include "logger/logger.h"
#include "support/logger_test_support.h"

namespace camdrv::logger {
namespace {

using ::testing::HasSubstr;
using testsupport::MemorySink;

base::Context bg() { return base::Context::Background(); }

// The process-wide logger with these fallbacks (its output is not used here).
void initWith(std::string service, std::string project) {
  Config cfg;
  cfg.Syslog = {std::move(service), std::move(project)};
  InitLogger(cfg);
}

// These two helpers match the two value kinds an Attr can hold, a string or an int64.
Attr text(std::string k, std::string v) { return Attr{std::move(k), std::move(v)}; }
Attr integer(std::string k, int64_t v) { return Attr{std::move(k), v}; }

// What a bare context yields under initWith("p-s-d", "p"). Cases that add a module put it between
// [1] and [2], because getFields writes module before projectId.
const Attrs kFallbacks = {text("logType", "__syslog__"), text("service", "p-s-d"),
                          text("projectId", "p")};

TEST(GetFieldsTest, OrderAndConditions) {
  initWith("p-s-d", "p");
  base::SpanContext sc;
  // The 16 trace id bytes count up from 0xa0, so the expected hex runs a0a1 through af.
  for (size_t i = 0; i < sc.TraceID.size(); ++i) sc.TraceID[i] = static_cast<uint8_t>(0xa0 + i);
  sc.SpanID = {0, 1, 2, 3, 4, 5, 6, 0xff};
  // Only a span id is set here, so the expected list has spanId and no traceId.
  base::SpanContext spanOnly;
  spanOnly.SpanID[7] = 1;
  const base::Error stacked = base::New("stack error");

  // Every key at once, put in an order unlike the written one.
  auto full = NewDetailContext(bg(), "d");
  full = NewFlowContext(full, "fl");
  full = NewTableDataContext(full, "dev");
  full = NewFocusContext(full, 3);
  full = NewSuggestContext(full, "重启");
  full = NewGroupContext(full, "g");
  full = NewTableContext(full, "t");
  full = NewProjectContext(full, "own-project");
  full = NewModuleContext(full, "m");
  full = NewServiceContext(full, "own-service");
  full = base::ContextWithSpanContext(full, sc);
  full = NewStackContext(full, stacked);
  full = NewTagContext(full, "tg");
  full = NewUserIDContext(full, "u");
  full = NewTraceIDContext(full, "tr");

  struct Case {
    std::string name;
    base::Context ctx;
    Attrs want;
  } cases[] = {
      {"empty", bg(), kFallbacks},
      {"all",
       full,
       {text("trace_id", "tr"), text("user_id", "u"), text("tag", "tg"),
        text("stack", base::Sprintf("%+v", stacked)),
        text("traceId", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), text("spanId", "00010203040506ff"),
        text("logType", "__syslog__"), text("service", "own-service"), text("module", "m"),
        text("projectId", "own-project"), text("table", "t"), text("group", "g"),
        text("suggest", "重启"), integer("focus", 3), text("tableData", "dev"), text("flow", "fl"),
        text("detail", "d")}},
      {"span id without trace id",
       base::ContextWithSpanContext(bg(), spanOnly),
       {text("spanId", "0000000000000001"), kFallbacks[0], kFallbacks[1], kFallbacks[2]}},
      {"empty service hides the fallback and the log type",
       NewServiceContext(bg(), ""),
       {text("projectId", "p")}},
      {"empty project hides the fallback",
       NewProjectContext(bg(), ""),
       {kFallbacks[0], kFallbacks[1]}},
      {"empty texts are left out",
       NewTDMContext(NewGroupContext(bg(), ""), "", "", ""),
       kFallbacks},
      {"focus 0 is not logged", NewFocusContext(bg(), 0), kFallbacks},
      {"negative focus is not logged", NewFocusContext(bg(), -2), kFallbacks},
      {"an empty stack error counts as none", NewStackContext(bg(), base::Error()), kFallbacks},
      {"inner module hides the outer one",
       NewModuleContext(NewModuleContext(bg(), "outer"), "inner"),
       {kFallbacks[0], kFallbacks[1], text("module", "inner"), kFallbacks[2]}},
      {"table, table data and module",
       NewTDMContext(bg(), "t1", "d1", "m1"),
       {kFallbacks[0], kFallbacks[1], text("module", "m1"), kFallbacks[2], text("table", "t1"),
        text("tableData", "d1")}},
  };
  // Attrs compare element by element, so any reordering in getFields fails the "all" case.
  for (const auto& c : cases) EXPECT_EQ(getFields(c.ctx), c.want) << c.name;
}

TEST(GetFieldsTest, NoFallbacksGiveAnEmptyList) {
  // With both fallbacks empty, a bare context yields no attributes at all, and no logType either.
  initWith("", "");
  EXPECT_EQ(getFields(bg()), Attrs{});
  EXPECT_EQ(FromServiceContext(bg()), "");
  EXPECT_EQ(FromProjectContext(bg()), "");
}

TEST(GetFieldsTest, FallbacksComeFromTheProcessWideLoggerAtTheTime) {
  initWith("first", "p1");
  Logger early = Default();
  initWith("second", "p2");
  // The fallbacks of the moment, whatever Logger the list is built for.
  auto sink = std::make_shared<MemorySink>();
  // l is built with the first logger's Syslog, yet the record shows "second" and "p2", because
  // getFields reads Default() when WithContext runs.
  Logger l(std::make_shared<const Slog>(std::make_shared<const Handler>(
               Form::JSON, sink, std::make_shared<LevelVar>(Level::Info))),
           early.syslog(), std::make_shared<LevelVar>(Level::Info));
  l.WithContext(bg()).Infof("m");
  EXPECT_THAT(sink->Only(), ::testing::EndsWith(
                                R"("msg":"m","logType":"__syslog__","service":"second","projectId":"p2"})"
                                "\n"));
}

TEST(ErrorContextTest, WhatAnErrorPuts) {
  // Empty fallbacks keep service, log type and project out, so each expected list shows only what
  // NewErrorContext put.
  initWith("", "");
  const base::Error plain = base::New("磁盘已满");
  const base::Error logErr = NewLogError("清理磁盘", 2, plain);
  const base::Error emptyLogErr = NewLogError("", 0, base::New("inner"));
  // This error only wraps the LogError, so NewErrorContext's cast fails and only the wrapper's
  // text becomes the detail.
  const base::Error wrapped = base::Errorf("wrapped: %w", logErr);
  // Carries a suggestion and a focus so the cases can show whether NewErrorContext keeps or hides
  // them.
  const auto earlier = NewFocusContext(NewSuggestContext(bg(), "earlier"), 9);

  struct Case {
    std::string name;
    base::Context ctx;
    Attrs want;
  } cases[] = {
      {"no error", NewErrorContext(earlier, base::Error()), {text("suggest", "earlier"), integer("focus", 9)}},
      {"plain error", NewErrorContext(bg(), plain), {text("detail", "磁盘已满")}},
      {"log error", NewErrorContext(bg(), logErr),
       {text("suggest", "清理磁盘"), integer("focus", 2), text("detail", "磁盘已满")}},
      {"empty log error hides earlier suggestion and focus", NewErrorContext(earlier, emptyLogErr),
       {text("detail", "inner")}},
      {"a wrapped log error is only a detail", NewErrorContext(bg(), wrapped),
       {text("detail", "wrapped: 磁盘已满")}},
  };
  for (const auto& c : cases) EXPECT_EQ(getFields(c.ctx), c.want) << c.name;
  // The empty LogError still puts its empty suggestion and 0 focus, so the readers see those and
  // not the earlier values.
  EXPECT_EQ(FromFocusContext(NewErrorContext(earlier, emptyLogErr)), 0);
  EXPECT_EQ(FromSuggestContext(NewErrorContext(earlier, emptyLogErr)), "");
}

TEST(ErrorContextTest, LogErrorText) {
  EXPECT_EQ(NewLogError("s", 1, base::New("cause")).Message(), "cause");
  // With no underlying error, the suggestion is the whole text.
  EXPECT_EQ(NewLogError("only a suggestion", 1, base::Error()).Message(), "only a suggestion");
  const base::Error cause = base::New("cause");
  EXPECT_TRUE(base::Is(NewLogError("s", 1, cause), cause));
}

TEST(ReadersTest, MissingValues) {
  // Only service and project have fallbacks; every other reader gives its zero value on a bare
  // context.
  initWith("svc", "proj");
  EXPECT_EQ(FromServiceContext(bg()), "svc");
  EXPECT_EQ(FromProjectContext(bg()), "proj");
  EXPECT_EQ(FromServiceContext(NewServiceContext(bg(), "own")), "own");
  for (auto reader : {FromTableContext, FromFlowContext, FromModuleContext, FromGroupContext,
                      FromSuggestContext, FromTableDataContext, FromDetailContext,
                      FromTraceIDContext, FromUserIDContext, FromTagContext}) {
    EXPECT_EQ(reader(bg()), "");
  }
  EXPECT_EQ(FromFocusContext(bg()), 0);
  EXPECT_FALSE(FromStackContext(bg()));
  // Writers leave the context they were given unchanged.
  const auto parent = NewModuleContext(bg(), "parent");
  const auto child = NewModuleContext(parent, "child");
  EXPECT_EQ(FromModuleContext(parent), "parent");
  EXPECT_EQ(FromModuleContext(child), "child");
}

TEST(WithContextTest, RecordsCarryTheFieldsAndRepeatThemWhenBoundTwice) {
  initWith("p-s-d", "p");
  auto sink = std::make_shared<MemorySink>();
  auto lv = std::make_shared<LevelVar>(Level::Info);
  // The fixed clock and the UTC zone below make the time text predictable, so whole records can be
  // compared as strings.
  base::FakeClock clock{base::Time(1714552200LL * 1000000000LL)};
  // Syslog{} is passed, yet the records still carry p-s-d and p, because the fallbacks come from
  // the process-wide logger set by initWith.
  Logger l(std::make_shared<const Slog>(std::make_shared<const Handler>(Form::JSON, sink, lv)), Syslog{}, lv);
  testsupport::ScopedTZ tz("UTC0");
  auto ctx = NewGroupContext(NewModuleContext(bg(), "采集"), "g1");
  ctx = NewErrorContext(ctx, base::New("超时"));
  l.WithContext(ctx).Warnf("写点失败: %s", "t1");
  // WithContext appends to what is already bound without merging, so binding twice writes every
  // field twice, logType and service included.
  l.WithContext(NewModuleContext(bg(), "m")).WithContext(NewModuleContext(bg(), "m")).Infof("x");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0],
            R"({"time":"2024-05-01T08:30:00Z","level":"WARN","msg":"写点失败: t1","logType":"__syslog__",)"
            R"("service":"p-s-d","module":"采集","projectId":"p","group":"g1","detail":"超时"})"
            "\n");
  EXPECT_EQ(recs[1],
            R"({"time":"2024-05-01T08:30:00Z","level":"INFO","msg":"x","logType":"__syslog__",)"
            R"("service":"p-s-d","module":"m","projectId":"p","logType":"__syslog__",)"
            R"("service":"p-s-d","module":"m","projectId":"p"})"
            "\n");
}

}  // namespace
}  // namespace camdrv::logger
