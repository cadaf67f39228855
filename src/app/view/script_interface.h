// What the embedding page sees of the player: five methods and nine
// properties, names compared byte for byte, booleans read as 0 and 1.
// Free of any toolkit: the page's values come in as ScriptValue, and the
// view behind is reached through ScriptTarget.
//
// Threads: main thread only (the host calls in there).
#pragma once

#include <cstdint>
#include <string>

namespace qeb::view {

inline constexpr char kBuildVersion[] = "1.1.7.115";

// Page names, in the order the page is given them.
inline constexpr const char* kScriptMethods[] = {"Play", "Stop", "SignIn", "SignOut",
                                                 "SetTVGuideUrl", nullptr};
// attributeKeys, in this order.
inline constexpr const char* kScriptKeys[] = {"Mute",         "Volume",      "Width",
                                              "Height",       "Dohide",      "BuildVersion",
                                              "AffiliateID",  "FullScreen",  "ShowStatus",
                                              nullptr};

bool IsSelectorExposed(const std::string& name);
bool IsKeyExposed(const std::string& name);

struct ScriptValue {
  enum Type { kUndefined, kNumber, kText } type = kUndefined;
  double number = 0;
  std::string text;
};

// The page's value as a 32-bit integer: numbers truncated (clamped to the
// 32-bit range), texts read as a leading decimal number, anything else 0.
std::int32_t ToInt(const ScriptValue& v);
// Any value other than 0, an empty text or undefined is YES.
bool ToBool(const ScriptValue& v);

// The view's methods and properties, as the script interface calls them.
class ScriptTarget {
 public:
  virtual ~ScriptTarget() = default;
  virtual void play(const std::string& play) = 0;
  virtual void stop() = 0;
  virtual std::int32_t signin(const std::string& email, const std::string& password) = 0;
  virtual void signout() = 0;
  virtual void setTVGuideUrl(const std::string& hex) = 0;

  virtual bool mute() = 0;
  virtual void setMute(bool v) = 0;
  virtual std::int32_t volume() = 0;
  virtual void setVolume(std::int32_t v) = 0;
  virtual std::int32_t width() = 0;
  virtual void setWidth(std::int32_t v) = 0;
  virtual std::int32_t height() = 0;
  virtual void setHeight(std::int32_t v) = 0;
  virtual bool dohide() = 0;
  virtual void setDohide(bool v) = 0;
  virtual std::int32_t affiliateID() = 0;
  virtual void setAffiliateID(std::int32_t v) = 0;
  virtual bool fullscreen() = 0;
  virtual void setFullScreen(bool v) = 0;
  virtual bool showstatus() = 0;
  virtual void setShowStatus(bool v) = 0;
};

// The result of a property read.
struct ScriptResult {
  bool text = false;  // BuildVersion
  double number = 0;
  std::string value;
};

// Each returns false when the name is not exposed (the page then gets
// nothing). Methods return nothing to the page.
bool ScriptInvoke(ScriptTarget& t, const std::string& name, const ScriptValue* args, int argc);
bool ScriptGet(ScriptTarget& t, const std::string& key, ScriptResult* out);
bool ScriptSet(ScriptTarget& t, const std::string& key, const ScriptValue& v);

}  // namespace qeb::view
