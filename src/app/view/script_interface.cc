/*
 * Bridges the embedding page's calls to the view. Names are checked against the null-terminated
 * tables, and page values are converted to integers, booleans or text. Each exposed method or
 * property is then dispatched by exact name comparison to a ScriptTarget. Property reads fill a
 * ScriptResult that is numeric except for BuildVersion, which comes back as the constant text.
 */
#include "app/view/script_interface.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qeb::view {
namespace {

bool InTable(const char* const* table, const std::string& name) {
  // Walks until the nullptr sentinel that ends each table.
  for (int i = 0; table[i]; ++i)
    if (name == table[i]) return true;
  return false;
}

std::string TextArg(const ScriptValue* args, int argc, int i) {
  // A missing argument reads as empty text, so Play with no argument plays an empty string.
  if (i >= argc) return {};
  const ScriptValue& v = args[i];
  if (v.type == ScriptValue::kText) return v.text;
  if (v.type == ScriptValue::kNumber) {
    char buf[40];
    // %g keeps six significant digits, so 1234567 becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", v.number);
    return buf;
  }
  return {};
}

}  // namespace

bool IsSelectorExposed(const std::string& name) { return InTable(kScriptMethods, name); }
bool IsKeyExposed(const std::string& name) { return InTable(kScriptKeys, name); }

std::int32_t ToInt(const ScriptValue& v) {
  double d = 0;
  if (v.type == ScriptValue::kNumber) {
    d = v.number;
  } else if (v.type == ScriptValue::kText) {
    // strtol reads a leading decimal number and stops at the first other character: "42px" gives
    // 42, "abc" gives 0.
    d = static_cast<double>(std::strtol(v.text.c_str(), nullptr, 10));
  }
  // NaN and infinities give 0; otherwise -2.7 truncates to -2 and 3e9 clamps to 2147483647.
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

bool ToBool(const ScriptValue& v) {
  // NaN counts as false even though it compares unequal to 0.
  if (v.type == ScriptValue::kNumber) return v.number != 0 && !std::isnan(v.number);
  if (v.type == ScriptValue::kText) return !v.text.empty();
  return false;
}

bool ScriptInvoke(ScriptTarget& t, const std::string& name, const ScriptValue* args, int argc) {
  if (name == "Play") {
    t.play(TextArg(args, argc, 0));
  } else if (name == "Stop") {
    t.stop();
  } else if (name == "SignIn") {
    // The integer signin returns is discarded here.
    t.signin(TextArg(args, argc, 0), TextArg(args, argc, 1));
  } else if (name == "SignOut") {
    t.signout();
  } else if (name == "SetTVGuideUrl") {
    t.setTVGuideUrl(TextArg(args, argc, 0));
  } else {
    return false;
  }
  return true;
}

bool ScriptGet(ScriptTarget& t, const std::string& key, ScriptResult* out) {
  *out = ScriptResult{};
  // out was reset first, so a key that matches nothing leaves a zero numeric, non-text result
  // behind the false return.
  if (key == "Mute") out->number = t.mute() ? 1 : 0;
  else if (key == "Volume") out->number = t.volume();
  else if (key == "Width") out->number = t.width();
  else if (key == "Height") out->number = t.height();
  else if (key == "Dohide") out->number = t.dohide() ? 1 : 0;
  else if (key == "BuildVersion") {
    out->text = true;
    out->value = kBuildVersion;
  } else if (key == "AffiliateID") out->number = t.affiliateID();
  else if (key == "FullScreen") out->number = t.fullscreen() ? 1 : 0;
  else if (key == "ShowStatus") out->number = t.showstatus() ? 1 : 0;
  else return false;
  return true;
}

bool ScriptSet(ScriptTarget& t, const std::string& key, const ScriptValue& v) {
  if (key == "Mute") t.setMute(ToBool(v));
  else if (key == "Volume") t.setVolume(ToInt(v));
  else if (key == "Width") t.setWidth(ToInt(v));
  else if (key == "Height") t.setHeight(ToInt(v));
  else if (key == "Dohide") t.setDohide(ToBool(v));
  else if (key == "BuildVersion") {}  // read-only
  else if (key == "AffiliateID") t.setAffiliateID(ToInt(v));
  else if (key == "FullScreen") t.setFullScreen(ToBool(v));
  else if (key == "ShowStatus") t.setShowStatus(ToBool(v));
  else return false;
  // BuildVersion is accepted and ignored, so a write to it still reports the key as exposed.
  return true;
}

}  // namespace qeb::view
