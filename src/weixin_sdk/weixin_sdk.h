#pragma once
// The client library of the bot HTTP interface in one include: the client and its constants, the
// records, the errors, accounts, media, text helpers, retry, rate limiting, the webhook receiver, log
// upload, sign-in, cursors and slash commands.

#include "weixin_sdk/account.h"
#include "weixin_sdk/api/config_cache.h"
#include "weixin_sdk/api/session_guard.h"
#include "weixin_sdk/auth/qr_login.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log_upload.h"
#include "weixin_sdk/media_upload.h"
#include "weixin_sdk/messaging/commands.h"
#include "weixin_sdk/messaging/debug_mode.h"
#include "weixin_sdk/rate_limiter.h"
#include "weixin_sdk/retry.h"
#include "weixin_sdk/storage/sync_buffer.h"
#include "weixin_sdk/types.h"
#include "weixin_sdk/utils.h"
#include "weixin_sdk/webhook.h"
