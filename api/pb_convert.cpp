/*
 * Copies values field by field between the HTTP records and the protobuf messages: a bound request
 * becomes an ArgFission, and a limit or report reply becomes the LimitInfo that is later written
 * as JSON. The functions share no state, and each returns a fresh object.
 */
#include "api/pb_convert.h"

#include <string>

namespace sharesrv::api {

pb::ArgFission ToArgFission(const ReqFission& req, const RequestHeaders& headers) {
  pb::ArgFission a;
  // The views are copied into owned strings, so the message stays usable after the header storage
  // is gone.
  a.set_openid(std::string(headers.openid));
  a.set_mch_id(std::string(headers.mch_id));
  a.set_req_id(std::string(headers.req_id));

  a.set_wxopenid(req.Wxopenid);
  a.set_source(req.Source);
  a.set_fromopenid(req.Fromopenid);
  a.set_fromusersource(req.Fromusersource);
  a.set_appid(req.Appid);
  a.set_channelid(req.Channelid);
  a.set_fromappid(req.Fromappid);
  a.set_fromchannelid(req.Fromchannelid);
  a.set_apptype(req.Apptype);
  a.set_func(req.Func);
  a.set_devicecode(req.Devicecode);
  a.set_material(req.Material);
  a.set_unionid(req.Unionid);
  a.set_fromunionid(req.Fromunionid);

  // std::to_string keeps the sign and every digit: -7 becomes "-7", and 4294967297 is not cut to
  // 32 bits.
  a.set_userprop(std::to_string(req.Userprop));
  a.set_userid(std::to_string(req.Userid));
  a.set_fromuserid(std::to_string(req.Fromuserid));
  a.set_gcount(std::to_string(req.Gcount));
  a.set_vvalue(std::to_string(req.Vvalue));
  a.set_fromuserprop(std::to_string(req.Fromuserprop));
  a.set_fromgcount(std::to_string(req.Fromgcount));
  a.set_fromvvalue(std::to_string(req.Fromvvalue));
  a.set_region(std::to_string(req.Region));
  a.set_gameid(std::to_string(req.Gameid));
  a.set_roomid(std::to_string(req.Roomid));
  a.set_fromsharetime(std::to_string(req.Fromsharetime));
  a.set_materialid(std::to_string(req.Materialid));

  a.set_uselimit(req.Uselimit);
  a.set_method(req.Method);
  a.set_product_id(req.ProductId);
  a.set_platformid(req.Platformid);
  return a;
}

LimitInfo LimitInfoFromLimit(const pb::LimitInfo& reply) {
  LimitInfo v;
  v.Shared = reply.shared();
  v.SharedAward = reply.shared_award();
  v.Ad = reply.ad();
  v.AdAward = reply.ad_award();
  v.AdShowLimit = reply.ad_show_limit();
  v.ShareShowLimit = reply.share_show_limit();
  v.FissionUserShareCount = reply.fission_user_share_count();
  // The order of a protobuf map is unspecified, which does no harm here because items are stored
  // by tag. A tag with no items still gets an entry, since operator[] creates it before assign
  // runs.
  for (const auto& [tag, items] : reply.fsc()) {
    v.FsLimit[tag].assign(items.item().begin(), items.item().end());
  }
  return v;
}

LimitInfo LimitInfoFromReport(const pb::ReplyReport& reply) {
  LimitInfo v;
  v.Shared = reply.shared();
  v.SharedAward = reply.shared_award();
  v.Ad = reply.ad();
  v.AdAward = reply.ad_award();
  v.FissionUserShareCount = reply.fission_user_share_count();
  v.Times = reply.times();
  // Prop is engaged only when something was granted; an engaged but empty map would be written as
  // {} instead of null.
  if (!reply.prop().empty()) {
    auto& prop = v.Prop.emplace();
    for (const auto& [id, amount] : reply.prop()) prop[id] = amount;
  }
  return v;
}

}  // namespace sharesrv::api
