// The API document template: the four routes of the service under the base
// path, with their headers, bodies and replies.
#include "docs/srv/docs/docs.h"

namespace sharesrv::docs {

// ReadDoc inserts bare fields raw, so their actions stand inside quotes here, while marshal writes
// a whole JSON array and must stand outside them. Until it is filled, this text is therefore not
// valid JSON. Any other {{ in it would be read as an action and, if unknown, leave the entire
// document unfilled; keep nested opening braces apart. The DOC delimiter lets the text contain
// quotes and parentheses freely. A new route needs its three header parameters in the same order,
// a 200 reply whose $ref names an entry under "definitions", and a matching row in the document's
// test.
const std::string_view doc = R"DOC({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/fission": {
            "post": {
                "description": "上报一次裂变分享（被分享者进入游戏）",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "分享"
                ],
                "summary": "裂变上报",
                "parameters": [
                    {
                        "type": "string",
                        "description": "商户ID",
                        "name": "X-MCH-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "玩家openid",
                        "name": "X-OPENID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "请求ID",
                        "name": "X-REQ-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "description": "裂变信息",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/api.ReqFission"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/api.ResponseCommonStatus"
                        }
                    }
                }
            }
        },
        "/limit": {
            "get": {
                "description": "获取玩家当日分享与广告次数限制",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "分享"
                ],
                "summary": "获取限制",
                "parameters": [
                    {
                        "type": "string",
                        "description": "商户ID",
                        "name": "X-MCH-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "玩家openid",
                        "name": "X-OPENID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "请求ID",
                        "name": "X-REQ-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "应用类型",
                        "name": "app_type",
                        "in": "query"
                    },
                    {
                        "type": "integer",
                        "description": "平台",
                        "name": "platform",
                        "in": "query"
                    },
                    {
                        "type": "integer",
                        "description": "vip值",
                        "name": "vipvalue",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/api.ResponseLimit"
                        }
                    }
                }
            }
        },
        "/report": {
            "post": {
                "description": "上报分享或广告结果",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "分享"
                ],
                "summary": "分享上报",
                "parameters": [
                    {
                        "type": "string",
                        "description": "商户ID",
                        "name": "X-MCH-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "玩家openid",
                        "name": "X-OPENID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "请求ID",
                        "name": "X-REQ-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "description": "上报信息",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/pb.ArgReport"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/api.ResponseReport"
                        }
                    }
                }
            }
        },
        "/share": {
            "post": {
                "description": "获取分享或广告数据",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "分享"
                ],
                "summary": "获取分享数据",
                "parameters": [
                    {
                        "type": "string",
                        "description": "商户ID",
                        "name": "X-MCH-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "玩家openid",
                        "name": "X-OPENID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "请求ID",
                        "name": "X-REQ-ID",
                        "in": "header",
                        "required": true
                    },
                    {
                        "description": "请求信息",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/api.ReqShareData"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/api.ResponseShareData"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "api.Items": {
            "type": "object",
            "properties": {
                "item": {
                    "type": "array",
                    "description": "道具列表",
                    "items": {
                        "type": "integer"
                    }
                }
            }
        },
        "api.LimitInfo": {
            "type": "object",
            "properties": {
                "share_limit": {
                    "type": "integer",
                    "description": "今日分享次数"
                },
                "share_a_limit": {
                    "type": "integer",
                    "description": "今日分享奖励次数"
                },
                "ad_limit": {
                    "type": "integer",
                    "description": "今日广告次数"
                },
                "ad_a_limit": {
                    "type": "integer",
                    "description": "今日广告奖励次数"
                },
                "ad_show_all": {
                    "type": "integer",
                    "description": "广告展示上限"
                },
                "share_show_all": {
                    "type": "integer",
                    "description": "分享展示上限"
                },
                "fusc": {
                    "type": "integer",
                    "description": "裂变分享人数"
                },
                "use_limit": {
                    "type": "integer",
                    "description": "功能今日使用次数"
                },
                "awards": {
                    "type": "object",
                    "description": "奖励 道具id->数量",
                    "additionalProperties": {
                        "type": "integer"
                    }
                },
                "fs_limit": {
                    "type": "object",
                    "description": "功能点 -> 道具",
                    "additionalProperties": {
                        "$ref": "#/definitions/api.Items"
                    }
                }
            }
        },
        "api.RespShareData": {
            "type": "object",
            "properties": {
                "type": {
                    "type": "string",
                    "description": "share 或 ad"
                },
                "func": {
                    "type": "string",
                    "description": "功能点"
                },
                "material": {
                    "type": "string",
                    "description": "素材类型 image card a2m url"
                },
                "materialid": {
                    "type": "integer",
                    "description": "素材ID"
                },
                "wxid": {
                    "type": "string",
                    "description": "微信ID"
                },
                "is_system_share": {
                    "type": "integer",
                    "description": "是否系统分享"
                },
                "domain": {
                    "type": "string",
                    "description": "落地域名"
                },
                "title": {
                    "type": "string",
                    "description": "标题"
                },
                "url": {
                    "type": "string",
                    "description": "链接"
                },
                "image": {
                    "type": "string",
                    "description": "图片"
                },
                "desc": {
                    "type": "string",
                    "description": "文案"
                },
                "share_limit": {
                    "type": "integer",
                    "description": "今日分享次数"
                },
                "share_a_limit": {
                    "type": "integer",
                    "description": "今日分享奖励次数"
                },
                "ad_limit": {
                    "type": "integer",
                    "description": "今日广告次数"
                },
                "ad_a_limit": {
                    "type": "integer",
                    "description": "今日广告奖励次数"
                },
                "use_limit": {
                    "type": "integer",
                    "description": "功能今日使用次数"
                },
                "ad_show_all": {
                    "type": "integer",
                    "description": "广告展示上限"
                },
                "share_show_all": {
                    "type": "integer",
                    "description": "分享展示上限"
                },
                "fusc": {
                    "type": "integer",
                    "description": "裂变分享人数"
                },
                "uuid": {
                    "type": "string",
                    "description": "本次分享ID"
                },
                "method": {
                    "type": "integer",
                    "description": "分享方式"
                },
                "transmitargs": {
                    "type": "string",
                    "description": "透传参数"
                },
                "needreport": {
                    "type": "integer",
                    "description": "是否需要上报"
                },
                "syncreport": {
                    "type": "integer",
                    "description": "是否同步上报"
                }
            }
        },
        "api.ReqShareData": {
            "type": "object",
            "properties": {
                "app_type": {
                    "type": "string",
                    "description": "应用类型"
                },
                "func": {
                    "type": "string",
                    "description": "功能点"
                },
                "app_id": {
                    "type": "string",
                    "description": "应用ID"
                },
                "channel_id": {
                    "type": "string",
                    "description": "渠道ID"
                },
                "force_type": {
                    "type": "string",
                    "description": "强制类型 share 或 ad"
                },
                "platform": {
                    "type": "integer",
                    "description": "平台"
                },
                "region": {
                    "type": "integer",
                    "description": "地区编码"
                },
                "game_round": {
                    "type": "integer",
                    "description": "游戏局数"
                },
                "device": {
                    "type": "string",
                    "description": "设备"
                },
                "recharge_level": {
                    "type": "integer",
                    "description": "充值等级"
                },
                "custom": {
                    "type": "string",
                    "description": "自定义"
                },
                "force_method": {
                    "type": "integer",
                    "description": "强制分享方式"
                },
                "player_level": {
                    "type": "integer",
                    "description": "玩家等级"
                },
                "client_ip": {
                    "type": "string",
                    "description": "客户端IP"
                },
                "regdate": {
                    "type": "string",
                    "description": "注册日期"
                },
                "level": {
                    "type": "integer",
                    "description": "等级"
                },
                "gameid": {
                    "type": "integer",
                    "description": "游戏ID"
                },
                "roomid": {
                    "type": "integer",
                    "description": "房间ID"
                },
                "wxid": {
                    "type": "string",
                    "description": "微信ID"
                },
                "transmitargs": {
                    "type": "string",
                    "description": "透传参数"
                }
            },
            "required": [
                "app_type",
                "func",
                "app_id",
                "channel_id"
            ]
        },
        "pb.ArgReport": {
            "type": "object",
            "properties": {
                "app_id": {
                    "type": "string",
                    "description": "应用ID"
                },
                "channel_id": {
                    "type": "string",
                    "description": "渠道ID"
                },
                "result": {
                    "type": "integer",
                    "description": "结果 1成功"
                },
                "result_msg": {
                    "type": "string",
                    "description": "结果信息"
                },
                "platform": {
                    "type": "integer",
                    "description": "平台"
                },
                "uuid": {
                    "type": "string",
                    "description": "分享ID"
                },
                "gcount": {
                    "type": "integer",
                    "description": "局数"
                },
                "gameid": {
                    "type": "integer",
                    "description": "游戏ID"
                },
                "roomid": {
                    "type": "integer",
                    "description": "房间ID"
                },
                "ts": {
                    "type": "integer",
                    "description": "时间戳"
                },
                "nonce": {
                    "type": "string",
                    "description": "随机串"
                },
                "userid": {
                    "type": "integer",
                    "description": "用户ID"
                },
                "region": {
                    "type": "integer",
                    "description": "地区编码"
                },
                "func": {
                    "type": "string",
                    "description": "功能点"
                },
                "type": {
                    "type": "string",
                    "description": "share 或 ad"
                },
                "method": {
                    "type": "integer",
                    "description": "分享方式"
                },
                "material": {
                    "type": "string",
                    "description": "素材类型"
                },
                "materialid": {
                    "type": "integer",
                    "description": "素材ID"
                },
                "wxid": {
                    "type": "string",
                    "description": "微信ID"
                },
                "domain": {
                    "type": "string",
                    "description": "落地域名"
                },
                "custom": {
                    "type": "string",
                    "description": "自定义"
                },
                "ad_platform": {
                    "type": "string",
                    "description": "广告平台"
                },
                "ver": {
                    "type": "integer",
                    "description": "版本"
                },
                "is_system_share": {
                    "type": "integer",
                    "description": "是否系统分享"
                },
                "source": {
                    "type": "string",
                    "description": "来源"
                },
                "regdate": {
                    "type": "string",
                    "description": "注册日期"
                },
                "level": {
                    "type": "integer",
                    "description": "等级"
                },
                "devicecode": {
                    "type": "string",
                    "description": "设备码"
                }
            }
        },
        "api.ReqFission": {
            "type": "object",
            "properties": {
                "appid": {
                    "type": "string",
                    "description": "应用ID"
                },
                "channelid": {
                    "type": "string",
                    "description": "渠道ID"
                },
                "product_id": {
                    "type": "integer",
                    "description": "产品ID"
                },
                "userprop": {
                    "type": "integer",
                    "description": "用户属性"
                },
                "source": {
                    "type": "string",
                    "description": "来源"
                },
                "userid": {
                    "type": "integer",
                    "description": "用户ID"
                },
                "fromuserid": {
                    "type": "integer",
                    "description": "分享者用户ID"
                },
                "gcount": {
                    "type": "integer",
                    "description": "局数"
                },
                "vvalue": {
                    "type": "integer",
                    "description": "vip值"
                },
                "fromopenid": {
                    "type": "string",
                    "description": "分享者openid"
                },
                "fromuserprop": {
                    "type": "integer",
                    "description": "分享者属性"
                },
                "fromusersource": {
                    "type": "string",
                    "description": "分享者来源"
                },
                "fromgcount": {
                    "type": "integer",
                    "description": "分享者局数"
                },
                "fromvvalue": {
                    "type": "integer",
                    "description": "分享者vip值"
                },
                "fromappid": {
                    "type": "string",
                    "description": "分享者应用ID"
                },
                "fromchannelid": {
                    "type": "string",
                    "description": "分享者渠道ID"
                },
                "region": {
                    "type": "integer",
                    "description": "地区编码"
                },
                "gameid": {
                    "type": "integer",
                    "description": "游戏ID"
                },
                "roomid": {
                    "type": "integer",
                    "description": "房间ID"
                },
                "fromsharetime": {
                    "type": "integer",
                    "description": "分享时间"
                },
                "func": {
                    "type": "string",
                    "description": "功能点"
                },
                "devicecode": {
                    "type": "string",
                    "description": "设备码"
                },
                "material": {
                    "type": "string",
                    "description": "素材类型"
                },
                "materialid": {
                    "type": "integer",
                    "description": "素材ID"
                },
                "apptype": {
                    "type": "string",
                    "description": "应用类型"
                },
                "wxopenid": {
                    "type": "string",
                    "description": "微信openid"
                },
                "unionid": {
                    "type": "string",
                    "description": "unionid"
                },
                "fromunionid": {
                    "type": "string",
                    "description": "分享者unionid"
                },
                "uselimit": {
                    "type": "integer",
                    "description": "使用次数"
                },
                "method": {
                    "type": "integer",
                    "description": "分享方式"
                },
                "platformid": {
                    "type": "integer",
                    "description": "平台ID"
                }
            }
        },
        "api.ResponseCommonStatus": {
            "type": "object",
            "properties": {
                "status": {
                    "type": "integer",
                    "description": "状态码 0成功"
                },
                "msg": {
                    "type": "string",
                    "description": "信息"
                }
            }
        },
        "api.ResponseLimit": {
            "type": "object",
            "properties": {
                "status": {
                    "type": "integer",
                    "description": "状态码 0成功"
                },
                "msg": {
                    "type": "string",
                    "description": "信息"
                },
                "data": {
                    "$ref": "#/definitions/api.LimitInfo"
                }
            }
        },
        "api.ResponseReport": {
            "type": "object",
            "properties": {
                "status": {
                    "type": "integer",
                    "description": "状态码 0成功"
                },
                "msg": {
                    "type": "string",
                    "description": "信息"
                },
                "data": {
                    "$ref": "#/definitions/api.LimitInfo"
                }
            }
        },
        "api.ResponseShareData": {
            "type": "object",
            "properties": {
                "status": {
                    "type": "integer",
                    "description": "状态码 0成功"
                },
                "msg": {
                    "type": "string",
                    "description": "信息"
                },
                "data": {
                    "$ref": "#/definitions/api.RespShareData"
                }
            }
        }
    }
})DOC";

}  // namespace sharesrv::docs
