/*
 * Writes the limit counters as one JSON object straight into the caller's string; nested writers
 * append to that same string, so each inner object must be closed before its parent goes on.
 */
#include "api/limit_info.h"

namespace sharesrv::api {

void AppendJSON(std::string& out, const LimitInfo& v, JSONForm form) {
  ObjectWriter w(out, form);
  w.Int("share_limit", v.Shared);
  w.Int("share_a_limit", v.SharedAward);
  w.Int("ad_limit", v.Ad);
  w.Int("ad_a_limit", v.AdAward);
  w.Int("ad_show_all", v.AdShowLimit);
  w.Int("share_show_all", v.ShareShowLimit);
  w.Int("fusc", v.FissionUserShareCount);
  w.Int("use_limit", v.Times);
  std::string& o = w.Key("awards");
  // An absent map gives null, but a present and empty one gives {}.
  if (!v.Prop) {
    o += "null";
  } else {
    ObjectWriter m(o, form);
    for (const auto& [id, amount] : *v.Prop) m.Int(id, amount);  // std::map: keys sorted
    m.Close();
  }
  if (!v.FsLimit.empty()) {
    ObjectWriter m(w.Key("fs_limit"), form);
    for (const auto& [tag, items] : v.FsLimit) {
      // An Items object leaves out an empty list, as its message form does.
      ObjectWriter it(m.Key(tag), form);
      // A tag with an empty list still appears, as "tag":{}, so only its "item" key is dropped.
      if (!items.empty()) {
        std::string& a = it.Key("item");
        a += '[';
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) a += ',';
          AppendInt(a, items[i]);
        }
        a += ']';
      }
      it.Close();
    }
    m.Close();
  }
  w.Close();
}

}  // namespace sharesrv::api
