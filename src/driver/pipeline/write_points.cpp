// WritePoints: table resolution, the checks, the per-field conversion by the
// exact kind of each reading, the tag rules with the last-value cache, and the
// publish of one WritePoint record.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "driver/convert/decimal.h"
#include "driver/convert/range.h"
#include "driver/convert/value.h"
#include "driver/pipeline/pipeline.h"
#include "logger/fields.h"
#include "logger/logger.h"
#include "utils/numberx/numberx.h"

namespace camdrv::driver {
namespace {

using base::Kind;
using convert::Decimal;

constexpr int64_t kFirstThirteenDigitMilli = 1000000000000;
constexpr int64_t kLastThirteenDigitMilli = 9999999999999;
constexpr size_t kKeptPayloadRoom = 64 * 1024;

struct Scratch {
  std::string payload;
  std::vector<std::string> topic;
  bool busy = false;
};

// A text made of white space alone (Unicode White_Space, as a trim sees it).
bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.width == 1 && r.rune == base::kRuneError) return false;  // an invalid byte is no space
    if (!base::IsSpace(r.rune)) return false;
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return true;
}

}  // namespace

// The log context of one call, made on first use: most calls write no record, and
// then the table and group entries and the bound logger cost nothing. The group id
// is read under cacheLock when the first record is written.
class Pipeline::LogScope {
 public:
  LogScope(const base::Context& ctx, const std::string& table, const Config& cfg, const DeviceTables& tables)
      : base_(ctx), table_(table), cfg_(cfg), tables_(tables) {}

  const base::Context& Context() {
    if (!ctx_) {
      base::Context c = logger::NewTableContext(base_, table_);
      std::string group;
      {
        std::shared_lock<std::shared_mutex> l(tables_.cacheLock);
        group = cfg_.GroupID;
      }
      if (!group.empty()) c = logger::NewGroupContext(c, std::move(group));
      ctx_ = std::move(c);
    }
    return *ctx_;
  }

  const logger::Logger& L() {
    if (!logger_) logger_ = logger::WithContext(Context());
    return *logger_;
  }

 private:
  const base::Context& base_;
  const std::string& table_;
  const Config& cfg_;
  const DeviceTables& tables_;
  std::optional<base::Context> ctx_;
  std::optional<logger::Logger> logger_;
};

base::Error Pipeline::WritePoints(const base::Context& ctx, const entity::Point& point) {
  return mq::AwaitDone([&](mq::PublishDone done) { WritePointsAsync(ctx, point, std::move(done)); });
}

void Pipeline::WritePointsAsync(const base::Context& ctx, const entity::Point& point, mq::PublishDone done) {
  std::string table;
  if (!point.Table.empty()) {
    table = point.Table;
  } else {
    auto r = tables_->Resolve(point.ID);
    if (r.err) return done(r.err);
    table = std::move(r.value);
  }
  if (point.ID.empty()) return done(base::New("设备id为空"));
  if (point.Fields.empty()) return done(base::New("采集数据有空值"));
  LogScope log(ctx, table, *cfg_, *tables_);
  writePoints(log, table, point, std::move(done));
}

void Pipeline::writePoints(LogScope& log, const std::string& table, const entity::Point& point,
                           mq::PublishDone done) {
  entity::WritePoint wp;
  for (const entity::Field& f : point.Fields) convertField(log, table, point, f, wp);
  if (wp.Fields.empty()) return done(base::New("数据点为空值"));

  int64_t ms = point.UnixTime;
  if (ms == 0) {
    ms = base::Time::Now().UnixMilli();
  } else if (ms < kFirstThirteenDigitMilli || ms > kLastThirteenDigitMilli) {
    return done(base::New("时间无效"));
  }
  wp.ID = point.ID;
  wp.CID = point.CID;
  wp.Source = "device";
  wp.UnixTime = ms;
  wp.FieldTypes = point.FieldTypes;

  // One set of buffers per thread: after the first points they hold enough room,
  // so encoding and addressing the record do not allocate. A call made from within
  // the publish (a connector that writes a point of its own, or a completion that
  // runs on the calling thread and writes again) gets fresh buffers instead of
  // clobbering the ones still being published; the connector has copied them by
  // the time the publish call returns.
  thread_local Scratch reused;
  Scratch fresh;
  Scratch& sc = reused.busy ? fresh : reused;
  sc.busy = true;
  struct Release {
    Scratch& s;
    ~Release() {
      s.busy = false;
      // An unusually large record does not keep its room for the life of the thread.
      if (s.payload.capacity() > kKeptPayloadRoom) std::string().swap(s.payload);
    }
  } release{sc};

  std::string& payload = sc.payload;
  payload.clear();
  base::json::Writer w(&payload);
  if (base::Error e = w.Write(wp)) return done(e);

  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    log.L().Debugf("存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功", table, point.ID, payload);
  }
  std::vector<std::string>& topic = sc.topic;
  topic.resize(4);
  topic[0].assign("data");
  topic[1].assign(cfg_->Project);
  topic[2].assign(table);
  topic[3].assign(point.ID);
  publishWithTimeout(topic, payload, std::move(done));
}

void Pipeline::convertField(LogScope& log, const std::string& table, const entity::Point& point,
                            const entity::Field& field, entity::WritePoint& out) {
  const std::string& k = field.Tag.ID;
  const base::Value& v = field.Value;
  if (v.IsNull()) {
    log.L().Warnf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空", table, point.ID);
    return;
  }
  if (IsBlank(k)) {
    log.L().Errorf("存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", table, point.ID);
    return;
  }

  auto convertFailed = [&](const char* format, const base::Error& err) {
    logger::WithContext(logger::NewErrorContext(log.Context(), err)).Errorf(format, table, point.ID, k);
  };

  std::optional<Decimal> d;
  switch (v.kind()) {
    case Kind::Bytes: {
      const base::Bytes& b = v.AsBytes();
      std::string text = "hex__";
      base::AppendHex(text, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out.Fields[k] = base::Value(std::move(text));
      return;
    }
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      d = Decimal::FromInt64(v.AsInt());
      break;
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
      d = Decimal::FromUint64(v.AsUint());
      break;
    case Kind::Uint:
    case Kind::Uint64:
      // The platform-width and 64-bit unsigned readings go through a signed
      // 64-bit integer: 2^63 and above come out negative.
      d = Decimal::FromInt64(static_cast<int64_t>(v.AsUint()));
      break;
    case Kind::Float32:
      if (!std::isfinite(v.AsFloat32())) {
        log.L().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, point.ID, k,
                       v.AsFloat32());
        return;
      }
      d = Decimal::FromFloat(v.AsFloat32());
      break;
    case Kind::Float64:
      if (!std::isfinite(v.AsFloat64())) {
        log.L().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, point.ID, k,
                       v.AsFloat64());
        return;
      }
      d = Decimal::FromDouble(v.AsFloat64());
      break;
    default: {
      // Texts, truth values, pointers, named types and everything else: converted
      // as they are, without the tag's rules.
      auto r = numberx::GetValueByType(numberx::FieldType(), v);
      if (r.err) {
        convertFailed("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", r.err);
        return;
      }
      out.Fields[k] = std::move(r.value);
      return;
    }
  }

  const Decimal scaled = convert::Value(field.Tag, *d);
  const auto& rule = field.Tag.Range;
  if (!rule || (rule->Enable && !*rule->Enable)) {
    out.Fields[k] = base::Value(scaled.ToDouble());
    return;
  }

  // The cache key: table, device and data point. Built in a reused buffer; the
  // cache copies it only for a new entry.
  thread_local std::string key;
  key.clear();
  key.append(table).append("__").append(point.ID).append("__").append(k);

  std::optional<Decimal> previous;
  if (std::optional<double> p = cacheValue_.Load(key)) previous = Decimal::FromDouble(*p);
  convert::RangeResult res = convert::Range(*rule, previous, scaled);

  if (res.Value) {
    auto r = numberx::GetValueByType(numberx::FieldType(), base::Value(*res.Value));
    if (r.err) {
      convertFailed("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", r.err);
    } else {
      out.Fields[k] = std::move(r.value);
      if (res.Save) cacheValue_.Store(key, *res.Value);
    }
  }
  if (res.RawValue) {
    auto r = numberx::GetValueByType(numberx::FieldType(), base::Value(*res.RawValue));
    if (r.err) {
      convertFailed("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备原始数据点转类型失败", r.err);
    } else {
      out.Fields[base::Sprintf("%s__invalid", k)] = std::move(r.value);
    }
  }
  if (!res.InvalidType.empty()) {
    out.Fields[base::Sprintf("%s__invalid__type", k)] = base::Value(res.InvalidType);
  }
}

}  // namespace camdrv::driver
