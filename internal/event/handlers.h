#pragma once
// What each change event does to the cached rules. Each handler ignores a
// call without an event (an undecodable payload) and changes nothing when
// the event's value does not decode (a warning says why).

#include "libs/errors/error.h"
#include "pkg/publish/pb/pb.pb.h"

namespace sharesrv::event {

// Function points: PUT replaces the merchant's point, DELETE removes it;
// either rebuilds the award map.
void OnFuncChange(const pb::Event* ev, const errors::Error& err);
// Merchant limits: PUT replaces the cached limit; DELETE changes nothing.
void OnLimitChange(const pb::Event* ev, const errors::Error& err);
// Landing domains: the value is the merchant id; its domains are dropped.
void OnDomainChange(const pb::Event* ev, const errors::Error& err);
// Contents: drops the merchant's tag, or all its tags.
void OnContentChange(const pb::Event* ev, const errors::Error& err);
// Special channels: drops the merchant's special channels.
void OnSpecialChannelChange(const pb::Event* ev, const errors::Error& err);

}  // namespace sharesrv::event
