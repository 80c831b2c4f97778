#pragma once
// Which Feishu apps have a long connection running in this process, and for whom. The platform hands
// each event to one connection of an app only, so two connections of the same app (the gateway's Feishu
// channel and the /feishu bridge) would split the messages between them at random: whoever claims an
// app that is already claimed is told so and warns.

#include <memory>
#include <string>

namespace tovalin::im::platform {

class FeishuConnectionClaim {
public:
    FeishuConnectionClaim(std::string app_id, std::string owner);
    ~FeishuConnectionClaim();  // releases the claim
    FeishuConnectionClaim(const FeishuConnectionClaim&) = delete;
    FeishuConnectionClaim& operator=(const FeishuConnectionClaim&) = delete;

    // The owner of another claim on the same app that was running when this one was made; empty when
    // there was none.
    const std::string& other_owner() const { return other_owner_; }

private:
    std::string app_id_;
    std::string owner_;
    std::string other_owner_;
    unsigned long long serial_;
};

// How many claims are held on `app_id` now.
int feishu_connection_claims(const std::string& app_id);

}  // namespace tovalin::im::platform
