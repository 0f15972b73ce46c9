// The kernel's packet filter through libnftables: commands run as text,
// each call one transaction (all of it or nothing), errors kept as
// libnftables words them.
#ifndef VEXO_NFT_KERNEL_H
#define VEXO_NFT_KERNEL_H

#include <optional>
#include <string>

struct nft_ctx;

namespace vexonft {

class Kernel {
public:
    Kernel();
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    bool ready() const { return ctx_ != nullptr; }
    // Runs the commands in one transaction; false with error() set.
    bool run(const std::string &commands);
    // The first line of the last failure.
    const std::string &error() const { return error_; }
    // What the last command listed.
    std::string output() const;

private:
    nft_ctx *ctx_ = nullptr;
    std::string error_;
};

// Whether the inet table of that name is in the ruleset; nothing when the
// kernel did not answer. One netlink request for the table alone: a listing
// through libnftables fetches every set's elements first, a third of a
// second at a hundred thousand.
std::optional<bool> table_present(const std::string &name);

// Why the daemon cannot drive the packet filter here, or empty: the
// capability CAP_NET_ADMIN missing, or the kernel without nftables.
std::string unfit_reason(Kernel &kernel);

} // namespace vexonft

#endif
