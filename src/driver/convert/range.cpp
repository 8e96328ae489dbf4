#include "driver/convert/range.h"

#include "driver/convert/value.h"

namespace camdrv::convert {

namespace {

const Decimal kHundred = Decimal::FromInt64(100);
const Decimal kOne = Decimal::FromInt64(1);

// The quantity that a condition tests, by its mode; none when the condition is skipped.
std::optional<Decimal> Quantity(const entity::RangeCondition& c, const std::optional<Decimal>& p,
                                const Decimal& d) {
  if (c.Mode == "number") return d;
  if (c.Mode == "delta") {
    if (!p) return std::nullopt;
    return d - *p;
  }
  if (c.Mode == "rate") {
    if (!p || p->IsZero()) return std::nullopt;
    return *(d - *p).Div(*p) * kHundred;  // the change in percent
  }
  return std::nullopt;
}

bool Matches(const entity::RangeCondition& c, const std::optional<Decimal>& p, const Decimal& d) {
  const std::optional<Decimal> x = Quantity(c, p, d);
  if (!x) return false;
  if (c.Condition == "range") {
    const std::optional<Decimal> lo = ConfiguredNumber(c.MinValue);
    const std::optional<Decimal> hi = ConfiguredNumber(c.MaxValue);
    return lo && hi && *lo <= *x && *x <= *hi;
  }
  if (c.Condition == "greater") {
    const std::optional<Decimal> v = ConfiguredNumber(c.Value);
    return v && *x > *v;
  }
  if (c.Condition == "less") {
    const std::optional<Decimal> v = ConfiguredNumber(c.Value);
    return v && *x < *v;
  }
  return false;
}

std::optional<double> AsFloat(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

// p × (1 + percent ÷ 100): the value that a change of exactly `percent` from p gives.
Decimal ByPercent(const Decimal& p, const Decimal& percent) {
  return p * (kOne + *percent.Div(kHundred));
}

// The "boundary" replacement of the method "valid": the edge of the default condition
// that the reading went past, or the reading itself while a delta or rate condition
// cannot be computed yet.
std::optional<double> BoundaryOf(const entity::RangeCondition& dc, const std::optional<Decimal>& p,
                                 const Decimal& d, double v) {
  const bool range = dc.Condition == "range";
  const bool threshold = dc.Condition == "greater" || dc.Condition == "less";
  const std::optional<Decimal> lo = ConfiguredNumber(dc.MinValue);
  const std::optional<Decimal> hi = ConfiguredNumber(dc.MaxValue);
  const std::optional<Decimal> value = ConfiguredNumber(dc.Value);
  if (dc.Mode == "number") {
    if (range && lo && hi) {
      if (d < *lo) return dc.MinValue;
      if (d > *hi) return dc.MaxValue;
      return std::nullopt;
    }
    if (threshold && value) return dc.Value;
    return std::nullopt;
  }
  if (dc.Mode == "delta") {
    if (!p) return v;
    if (range && lo && hi) {
      const Decimal x = d - *p;
      if (x < *lo) return (*p + *lo).ToDouble();
      if (x > *hi) return (*p + *hi).ToDouble();
      return std::nullopt;
    }
    if (threshold && value) return (*p + *value).ToDouble();
    return std::nullopt;
  }
  if (dc.Mode == "rate") {
    if (!p || p->IsZero()) return v;
    if (range && lo && hi) {
      const Decimal x = *Quantity(dc, p, d);
      if (x < *lo) return ByPercent(*p, *lo).ToDouble();
      if (x > *hi) return ByPercent(*p, *hi).ToDouble();
      return std::nullopt;
    }
    if (threshold && value) return ByPercent(*p, *value).ToDouble();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> RawIfSaved(const entity::Range& r, double v) {
  if (r.InvalidAction == "save") return v;
  return std::nullopt;
}

// An absent list of conditions rules like an empty one.
const std::vector<entity::RangeCondition>& ConditionsOf(const entity::Range& r) {
  static const std::vector<entity::RangeCondition> kNone;
  return r.Conditions ? *r.Conditions : kNone;
}

// Method "valid": the conditions describe good values; a reading that meets none of
// them is replaced.
RangeResult conditions(const entity::Range& r, const std::optional<Decimal>& p, const Decimal& d) {
  const double v = d.ToDouble();
  const std::vector<entity::RangeCondition>& all = ConditionsOf(r);
  if (all.empty()) return {v, std::nullopt, "", true};
  const entity::RangeCondition* dc = nullptr;
  for (const entity::RangeCondition& c : all) {
    if (c.DefaultCondition) dc = &c;  // the last one marked wins
  }
  for (const entity::RangeCondition& c : all) {
    if (Matches(c, p, d)) return {v, std::nullopt, "", true};
  }
  RangeResult out{std::nullopt, RawIfSaved(r, v), "", true};
  if (r.Active == "fixed") {
    out.Value = r.FixedValue;
  } else if (r.Active == "latest") {
    out.Value = p ? AsFloat(p) : v;
  } else if (r.Active == "boundary") {
    if (dc) out.Value = BoundaryOf(*dc, p, d, v);
  }
  return out;
}

// Method "invalid": the conditions describe bad values; the first one a reading meets
// marks it invalid under that condition's type.
RangeResult invalidConditions(const entity::Range& r, const std::optional<Decimal>& p,
                              const Decimal& d) {
  const double v = d.ToDouble();
  const entity::RangeCondition* m = nullptr;
  for (const entity::RangeCondition& c : ConditionsOf(r)) {
    if (Matches(c, p, d)) {
      m = &c;
      break;
    }
  }
  if (!m) return {v, std::nullopt, "", true};
  RangeResult out{std::nullopt, RawIfSaved(r, v), m->InvalidType, true};
  if (r.Active == "fixed") {
    out.Value = r.FixedValue;
  } else if (r.Active == "latest") {
    out.Value = p ? AsFloat(p) : v;
  }
  // "discard", "boundary" and anything else leave the data point out: this method has
  // no default condition to take a boundary from.
  return out;
}

}  // namespace

RangeResult Range(const entity::Range& r, const std::optional<Decimal>& p,
                  const std::optional<Decimal>& d) {
  if (!d) return {};
  const std::optional<Decimal> lo = ConfiguredNumber(r.MinValue);
  const std::optional<Decimal> hi = ConfiguredNumber(r.MaxValue);
  if (lo && hi) {
    const double v = d->ToDouble();
    if (*lo <= *d && *d <= *hi) return {v, std::nullopt, "", false};
    RangeResult out;
    if (r.Active == "fixed") {
      out.Value = r.FixedValue ? r.FixedValue : v;
    } else if (r.Active == "latest") {
      out.Value = AsFloat(p);
    } else if (r.Active == "discard") {
      out.Value = std::nullopt;
    } else if (r.Active == "boundary") {
      if (*d < *lo) {
        out.Value = r.MinValue;
      } else if (*d > *hi) {
        out.Value = r.MaxValue;
      }
    } else {
      out.Value = v;
    }
    return out;
  }
  if (r.Method == "valid") return conditions(r, p, *d);
  if (r.Method == "invalid") return invalidConditions(r, p, *d);
  return {d->ToDouble(), std::nullopt, "", false};
}

}  // namespace camdrv::convert
