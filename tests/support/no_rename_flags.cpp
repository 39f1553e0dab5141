/*
 * Runs a function in a forked child whose seccomp filter refuses renameat2 with flags, and brings
 * its result back through a pipe. The child sends one status byte, then the text; the parent reads
 * to the end of the pipe, reaps the child and splits the two. The fork matters because an
 * installed filter cannot be removed, so the calling process must stay without it.
 */
#include "support/no_rename_flags.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tamber_worker::test_support {

namespace {

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// trusts the number.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The flags argument of renameat2 (its fifth), low half on a little-endian machine.
constexpr std::uint32_t kFlagsOffset = offsetof(struct seccomp_data, args) + 4 * sizeof(std::uint64_t);

}  // namespace

// Jump offsets count from the next instruction. A foreign architecture (skip 5 from index 2),
// another system call (skip 3 from index 4) and zero flags (skip 1 from index 6) all land on index
// 7, the allow; nonzero flags fall through to index 6, the EINVAL.
bool refuse_rename_flags() {
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter {
        static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program
    };
    // Without this, the kernel refuses a filter from a process lacking CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

NoRenameFlagsRun run_without_rename_flags(const std::function<std::string()>& body) {
    NoRenameFlagsRun run;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        run.report = "no pipe";
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        run.report = "no fork";
        return run;
    }
    if (child == 0) {
        ::close(report[0]);
        const char filtered = refuse_rename_flags() ? 'F' : 'U';
        (void)::write(report[1], &filtered, 1);
        const std::string text = filtered == 'F' ? body() : std::string("the kernel refused the filter");
        for (std::size_t sent = 0; sent < text.size();) {
            // A pipe write may take only part of the text, so the loop goes on from what was sent.
            const ssize_t wrote = ::write(report[1], text.data() + sent, text.size() - sent);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    // With the parent's write end closed, read returns 0 once the child's copy is gone. Reading
    // comes before waitpid, since a child blocked on a full pipe would never exit.
    std::string received;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(report[0], block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        received.append(block, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // "F" alone means filtered with an empty report, which is success; "Fabc" gives the report
    // "abc".
    run.filtered = !received.empty() && received[0] == 'F';
    run.report = received.empty() ? std::string("the child wrote nothing") : received.substr(1);
    // Keeps a child that died after sending "F" from passing as a success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.report += run.report.empty() ? "the child ended abnormally" : "; the child ended abnormally";
    }
    return run;
}

}  // namespace tamber_worker::test_support
