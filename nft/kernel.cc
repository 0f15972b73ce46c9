/*
 * Talks to the kernel's packet filter in two ways: Kernel passes command text to libnftables, and
 * table_present() sends a single netlink request through libmnl. Kernel owns one library context
 * for its lifetime and copies out its messages, so callers never handle the library's buffers.
 * unfit_reason() checks the process's capability, then tries a harmless listing to see whether
 * commands work at all.
 */
#include "kernel.h"

#include <cerrno>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <memory>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vexonft {

Kernel::Kernel() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT))
{
    if (ctx_ != nullptr) {
        // Buffering keeps listings and errors in the context, where run() and output() pick them
        // up, instead of on the process's standard streams.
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
    // Without a line break find() returns npos and the whole text is kept. An empty result is
    // replaced below, so a failure always has a reason.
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
    // Process id 0 means the calling thread. Version 3 spreads the capabilities over 32-bit words,
    // hence the division for the word and the remainder for the bit. Only the effective set
    // counts.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

} // namespace

std::optional<bool> table_present(const std::string &name)
{
    const std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC),
                                                                     mnl_socket_close);
    if (nl == nullptr || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return std::nullopt;
    const timeval wait{1, 0}; // the kernel answers at once; never hang the daemon on it
    // When the wait runs out the receive fails with n below zero, which ends the loop and returns
    // nothing rather than false.
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *request = mnl_nlmsg_put_header(buf.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    // The requested acknowledgement ends the exchange: mnl_cb_run() returns MNL_CB_STOP on it, so
    // the loop knows when to stop.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request->nlmsg_seq = static_cast<uint32_t>(std::time(nullptr));
    auto *gen = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    gen->nfgen_family = NFPROTO_INET;
    gen->version = NFNETLINK_V0;
    gen->res_id = 0;
    mnl_attr_put_strz(request, NFTA_TABLE_NAME, name.c_str());
    // Copied out because request points into buf, which the replies overwrite.
    const uint32_t seq = request->nlmsg_seq;
    if (mnl_socket_sendto(nl.get(), request, request->nlmsg_len) < 0)
        return std::nullopt;
    // The table's description, then the acknowledgement; or an error alone.
    bool found = false;
    auto described = [](const nlmsghdr *, void *data) {
        *static_cast<bool *>(data) = true;
        return MNL_CB_OK;
    };
    int rc;
    ssize_t n;
    do {
        n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        rc = n > 0 ? mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, mnl_socket_get_portid(nl.get()), described,
                                &found)
                   : MNL_CB_ERROR;
    } while (rc > MNL_CB_STOP);
    // ENOENT means an absent table only if a message arrived (n > 0), since errno then comes from
    // the kernel's reply. Any other error leaves the question open.
    if (rc == MNL_CB_ERROR)
        return n > 0 && errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    return found;
}

// If the context is missing, run() is not called and error() is still empty, so the text names the
// library instead.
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
