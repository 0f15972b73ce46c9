#include "kernel.h"

#include <linux/capability.h>
#include <nftables/libnftables.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexonft {

Kernel::Kernel() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT))
{
    if (ctx_ != nullptr) {
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
    }
}

Kernel::~Kernel()
{
    if (ctx_ != nullptr)
        nft_ctx_free(ctx_);
}

bool Kernel::run(const std::string &commands)
{
    if (ctx_ == nullptr) {
        error_ = "libnftables did not start";
        return false;
    }
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) {
        error_.clear();
        return true;
    }
    const char *text = nft_ctx_get_error_buffer(ctx_);
    error_ = text != nullptr ? text : "";
    error_ = error_.substr(0, error_.find('\n'));
    if (error_.empty())
        error_ = "libnftables refused the commands";
    return false;
}

std::string Kernel::output() const
{
    const char *text = ctx_ != nullptr ? nft_ctx_get_output_buffer(ctx_) : nullptr;
    return text != nullptr ? text : "";
}

namespace {

bool has_net_admin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

} // namespace

std::string unfit_reason(Kernel &kernel)
{
    if (!has_net_admin())
        return "the capability CAP_NET_ADMIN is missing: the packet filter cannot be changed";
    // Listing the table names reads nothing of anyone's rules but the names.
    if (!kernel.ready() || !kernel.run("list tables inet\n"))
        return "the kernel has no nftables support (" + (kernel.ready() ? kernel.error() : "libnftables") + ")";
    return {};
}

} // namespace vexonft
