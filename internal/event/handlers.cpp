/*
 * Applies change events to the cached rules. A watcher's subscription calls a handler with the
 * event, the handler decodes the value and passes the result to the store concerned. Function
 * points and limits are written into the cache from the event itself, whereas domains, contents
 * and special channels are only dropped, so their next read fetches them again.
 */
#include "internal/event/handlers.h"

#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/event/values.h"
#include "internal/funcaward/funcaward.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "pkg/log/log.h"
#include "pkg/publish/publish.h"

namespace sharesrv::event {
namespace {

void WarnUndecodable(const errors::Error& err, const pb::Event& ev) {
  log::Warnw(err.Text(), "key", ev.key(), "evType", publish::TypeName(ev.type()));
}

}  // namespace

void OnFuncChange(const pb::Event* ev, const errors::Error&) {
  if (ev == nullptr) return;
  log::Debugw("埋点配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()));
  auto [fe, err] = DecodeFuncEvent(ev->value());
  if (err) {
    WarnUndecodable(err, *ev);
    return;
  }
  // Without conf there is no tag to name the point, so a DELETE needs it as much as a PUT does.
  if (!fe.conf) return;
  switch (ev->type()) {
    case pb::PUT:
      funcpoint::UpdateFunc(fe.mch_id, fe.conf->Tag, *fe.conf);
      break;
    case pb::DELETE:
      funcpoint::DeleteFunc(fe.mch_id, fe.conf->Tag);
      break;
    // Leaves before the award map is rebuilt, since no point changed.
    default:
      return;
  }
  // Every function-point change reads the award table again.
  funcaward::InitAwards();
}

void OnLimitChange(const pb::Event* ev, const errors::Error&) {
  if (ev == nullptr) return;
  log::Debugw("limit 配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()));
  auto [le, err] = DecodeLimitEvent(ev->value());
  if (err) {
    WarnUndecodable(err, *ev);
    return;
  }
  if (!le.conf) return;
  // The type is checked here too, so a DELETE that reaches this handler cannot store its conf as
  // the new limit.
  if (ev->type() == pb::PUT) limit::UpdateLimitCache(le.mch_id, *le.conf);
}

void OnDomainChange(const pb::Event* ev, const errors::Error&) {
  if (ev == nullptr) return;
  log::Warnw("domain 配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()));
  // The value is the bare merchant id, for example m1, not JSON, so there is no decoding step that
  // could fail.
  domain::Reset(ev->value());
}

void OnContentChange(const pb::Event* ev, const errors::Error&) {
  if (ev == nullptr) return;
  log::Debugw("内容配置发生修改", "key", ev->key(), "type", publish::TypeName(ev->type()));
  auto [ce, err] = DecodeContentEvent(ev->value());
  if (err) {
    WarnUndecodable(err, *ev);
    return;
  }
  content::ResetContentCache(ce.mch_id, ce.tag, ce.all);
}

void OnSpecialChannelChange(const pb::Event* ev, const errors::Error&) {
  if (ev == nullptr) return;
  auto [se, err] = DecodeSpecialChannelEvent(ev->value());
  if (err) {
    WarnUndecodable(err, *ev);
    return;
  }
  content::ResetSpecialChannelCache(se.mch_id);
}

}  // namespace sharesrv::event
