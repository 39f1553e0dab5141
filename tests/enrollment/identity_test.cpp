/*
 * Exercises the on-disk identity of a worker: finding its folder, writing and parsing the
 * identity.json record, loading the four files as one set and replacing them. The tests build a
 * store in a temporary folder, act on it through the node functions, and then compare contents,
 * modes, error texts and leftover dot files. Failures are provoked for real where possible, with a
 * symlink loop, a dropped uid, a file size limit or folders swapped during the call, and once
 * through a hook that makes a chosen move fail. Process-wide settings such as the environment,
 * umask and limits are restored afterwards or confined to a child process.
 */
#include "node/identity.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/forked.hpp"
#include "support/exchanged_folders.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempPkiDir;

// The values are positional, in the order worker_id, org_id, role, not_after, spki_pin,
// controller_url. The array form of the record uses the same order.
const node::IdentityMeta kMeta{"w-1", "org-1", "worker", "2031-01-02T03:04:05.678Z",
                         "Zz9_-_Yy8_-_Xx7_-_Ww6_-_Vv5_-_Uu4_-_Tt3_-_S", "wss://ctl:8443/ws/worker"};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the exact bytes with no newline added, and does not create a missing folder. Binary mode
// matters for the invalid UTF-8 samples.
void spit(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also fails if one of those is set. If stat fails, the test is marked failed and the zeroed
// status gives mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names in `dir` other than the expected files (temporary or backup leftovers).
std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.')) {
            names.push_back(name);
        }
    }
    return names;
}

// Sets an environment variable for one scope and puts the former state back at its end, including
// the state of not being set at all. A null value removes the variable for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // The old value is copied, because the pointer from getenv may no longer be valid
            // after setenv or unsetenv.
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Issues a fresh leaf from the given CA and pairs it with that CA's certificate, giving a set
// whose key, certificate and CA belong together.
node::IdentityFiles files_from(const testing::TestCa& ca, const node::IdentityMeta& meta) {
    const auto leaf = ca.issue("worker", {});
    return node::IdentityFiles{leaf.key_pem, leaf.cert_pem, ca.cert_pem(), meta};
}

TEST(IdentityDir, ComesFromTheEnvironmentVerbatim) {
    {
        ScopedVariable unset("TMBR_IDENTITY_DIR", nullptr);
        EXPECT_EQ(node::identity_dir(), fs::path("/etc/tamber/identity"));
    }
    {
        // The spaces stay part of the path: the value is not trimmed.
        ScopedVariable spaced("TMBR_IDENTITY_DIR", " /srv/id ");
        EXPECT_EQ(node::identity_dir(), fs::path(" /srv/id "));
    }
    {
        // A value that is not valid UTF-8 counts as no value, and the default folder is used.
        ScopedVariable not_utf8("TMBR_IDENTITY_DIR", "/srv/\xff");
        EXPECT_EQ(node::identity_dir(), fs::path("/etc/tamber/identity"));
    }
}

TEST(IdentityMetaRecord, WritesTheSixKeysInOrderIndentedByTwo) {
    // The whole text is compared, so key order, indentation and the absence of a final newline are
    // all part of the format.
    EXPECT_EQ(node::identity_meta_text(kMeta),
              "{\n"
              "  \"worker_id\": \"w-1\",\n"
              "  \"org_id\": \"org-1\",\n"
              "  \"role\": \"worker\",\n"
              "  \"not_after\": \"2031-01-02T03:04:05.678Z\",\n"
              "  \"spki_pin\": \"Zz9_-_Yy8_-_Xx7_-_Ww6_-_Vv5_-_Uu4_-_Tt3_-_S\",\n"
              "  \"controller_url\": \"wss://ctl:8443/ws/worker\"\n"
              "}");
    EXPECT_EQ(node::parse_identity_meta(node::identity_meta_text(kMeta)), kMeta);
}

TEST(IdentityMetaRecord, ReadsStrictlyWithTheReaderTexts) {
    // Two spellings of the same record: an object with its keys in reverse order plus an unknown
    // one, and a bare array read by position. Both must give the same six values.
    const auto accepted = {
        std::string(R"({"controller_url":"u","spki_pin":"p","not_after":"n","role":"r","org_id":"o","worker_id":"w",)"
                    R"("note":"extra keys are ignored"})"),
        std::string(R"(["w","o","r","n","p","u"])"),
    };
    for (const std::string& text : accepted) {
        const auto meta = node::parse_identity_meta(text);
        ASSERT_TRUE(meta.has_value()) << text << ": " << meta.error();
        EXPECT_EQ(*meta, (node::IdentityMeta{"w", "o", "r", "n", "p", "u"}));
    }

    struct Case {
        std::string text;
        // Compared as a prefix only; an empty string accepts any wording and leaves just the
        // position check.
        std::string starts_with;
    };
    const std::vector<Case> refused{
        {R"({"worker_id":"w","role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
         "missing field `org_id`"},
        {R"({"worker_id":"w","worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
         "duplicate field `worker_id`"},
        // Only the position is fixed here; the wording is the JSON reader's.
        {node::identity_meta_text(kMeta) + " x", ""},
        {R"({"worker_id":1,"org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u"})",
         "invalid type: integer `1`, expected a string"},
        {"\"text\"", "invalid type: string \"text\", expected struct IdentityMeta"},
        {R"(["w","o","r","n","p"])", "invalid length 5, expected struct IdentityMeta with 6 elements"},
    };
    for (const Case& c : refused) {
        const auto meta = node::parse_identity_meta(c.text);
        ASSERT_FALSE(meta.has_value()) << c.text;
        EXPECT_TRUE(meta.error().starts_with(c.starts_with)) << meta.error();
        // The position is required for every refusal, including those where the JSON is well
        // formed but the fields are wrong.
        EXPECT_NE(meta.error().find(" at line "), std::string::npos) << meta.error();
    }
}

TEST(LoadIdentity, OnlyAMissingRecordMeansNotEnrolled) {
    TempPkiDir dir;
    const auto empty = node::load_identity(dir.path());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, core::WorkerError::Kind::NotEnrolled);
    EXPECT_NE(empty.error().display().find("tamber-worker enroll --controller"), std::string::npos);

    // Missing parent folders count the same as a missing record, so a host whose store was never
    // created is reported as not enrolled.
    EXPECT_EQ(node::load_identity(dir / "absent" / "deeper").error().kind, core::WorkerError::Kind::NotEnrolled);

    // A record that is there but cannot be looked at or read is a store
    // failure: the host must not be enrolled over it.
    fs::create_symlink("identity.json", dir / "identity.json");  // a loop: ELOOP
    const auto looped = node::load_identity(dir.path());
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error().kind, core::WorkerError::Kind::IdentityStore);
    fs::remove(dir / "identity.json");

    // A folder under the record's name does exist, so it must not pass for a missing record.
    fs::create_directory(dir / "identity.json");
    const auto directory = node::load_identity(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind, core::WorkerError::Kind::IdentityStore);
    // The text field holds just the path and the cause; the "identity store: " prefix seen in
    // other checks is added by display().
    EXPECT_EQ(directory.error().text, (dir / "identity.json").string() + ": Is a directory");
}

TEST(LoadIdentity, ReportsWhichFileIsDamagedOrMissing) {
    TempPkiDir dir;
    // With a record present the host counts as enrolled, so the missing ca.pem below is a store
    // failure and not NotEnrolled.
    spit(dir / "identity.json", node::identity_meta_text(kMeta));
    spit(dir / "key.pem", "key");
    spit(dir / "cert.pem", "cert");

    const auto no_ca = node::load_identity(dir.path());
    ASSERT_FALSE(no_ca.has_value());
    EXPECT_EQ(no_ca.error().display(), "identity store: " + (dir / "ca.pem").string() + ": No such file or directory");

    spit(dir / "ca.pem", "ca");
    // Plain words load without complaint: the loader checks that the files are UTF-8 text but does
    // not parse them as PEM.
    const auto loaded = node::load_identity(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->meta, kMeta);
    EXPECT_EQ(loaded->key_pem, "key");
    EXPECT_EQ(loaded->cert_pem, "cert");
    EXPECT_EQ(loaded->ca_pem, "ca");

    spit(dir / "cert.pem", "\xff\xfe");
    EXPECT_EQ(node::load_identity(dir.path()).error().display(),
              "identity store: " + (dir / "cert.pem").string() + ": stream did not contain valid UTF-8");

    // The broken cert.pem from the step above is still there. The error nevertheless names
    // identity.json, which shows that the record is judged before the certificate.
    spit(dir / "identity.json", R"({"worker_id":"w"})");
    const auto damaged = node::load_identity(dir.path());
    ASSERT_FALSE(damaged.has_value());
    // The file whole, and what to do about it.
    EXPECT_TRUE(damaged.error().display().starts_with("identity store: " + (dir / "identity.json").string() +
                                                      ": missing field `org_id`"))
        << damaged.error().display();
    EXPECT_TRUE(damaged.error().display().ends_with("(restore the file, or remove " + dir.path().string() +
                                                    " and enroll the host again)"))
        << damaged.error().display();

    spit(dir / "identity.json", "\xff");
    EXPECT_EQ(node::load_identity(dir.path()).error().display(),
              "identity store: " + (dir / "identity.json").string() + ": stream did not contain valid UTF-8");
}

// A worker without root meets a store that root made (mode 0700): the error
// names the file or folder, so that the operator knows what to give it.
TEST(LoadIdentity, AStoreThatCannotBeReachedIsNamed) {
    TempPkiDir dir;
    const fs::path store = dir / "identity";
    fs::create_directories(store);
    spit(store / "identity.json", node::identity_meta_text(kMeta));
    // Only the owner may enter the store, so once the child has changed its uid even looking up
    // identity.json inside it fails.
    ASSERT_EQ(::chmod(store.c_str(), 0700), 0);
    // The parent folder is opened to everyone, so that the refusal comes from the store itself and
    // not from a folder above it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string out = testing::run_forked([&] {
                                // The group ids go first, because a process that has given up root
                                // may no longer change them. If either call fails, the child exits
                                // before printing and the comparison below fails on the missing
                                // text.
                                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                                    ::_exit(2);
                                }
                                auto loaded = node::load_identity(store);
                                std::fprintf(stderr, "%s\n", loaded ? "loaded" : loaded.error().display().c_str());
                                // Creating a folder inside the closed store fails too, but as an
                                // "io: " error that names the new folder, while the failed load is
                                // an "identity store: " error.
                                auto written = node::write_identity_files(store / "again", {"k", "c", "a", kMeta});
                                std::fprintf(stderr, "%s\n", written ? "written" : written.error().display().c_str());
                            }).err;
    EXPECT_EQ(out, "identity store: " + (store / "identity.json").string() + ": Permission denied\n" +
                       "io: " + (store / "again").string() + ": Permission denied\n");
}

TEST(WritePrivateFile, ReplacesWholeWithModeSixHundredWhateverTheUmask) {
    TempPkiDir dir;
    // With umask 0 nothing is filtered from the mode a file is created with, so 0600 has to come
    // from the writer itself. The umask belongs to the whole process and is put back before the
    // first assertion, which could leave the test early.
    const mode_t old_umask = ::umask(0);
    // The old file is made readable and writable by everyone, to show that its mode is not carried
    // over to the replacement.
    spit(dir / "data_token", "old");
    ::chmod((dir / "data_token").c_str(), 0666);
    const auto written = node::write_private_file(dir / "data_token", "new token");
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(slurp(dir / "data_token"), "new token");
    EXPECT_EQ(mode_of(dir / "data_token"), 0600u);
    EXPECT_TRUE(hidden_entries(dir.path()).empty());

    // A missing parent folder is an error here and is not created. The error names the target
    // file, not a temporary one.
    const auto failed = node::write_private_file(dir / "missing" / "file", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "io: " + (dir / "missing" / "file").string() + ": No such file or directory");
}

TEST(WriteIdentityFiles, WritesACompleteIdentityThatLoadsBack) {
    TempPkiDir root;
    // Neither of these two folders exists yet; write_identity_files has to create both.
    const fs::path dir = root / "nested" / "identity";
    const auto ca = testing::TestCa::create("controller CA");
    const node::IdentityFiles files = files_from(ca, kMeta);

    const auto written = node::write_identity_files(dir, files);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    const auto loaded = node::load_identity(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->meta, kMeta);
    EXPECT_EQ(loaded->key_pem, files.key_pem);
    EXPECT_EQ(loaded->cert_pem, files.cert_pem);
    EXPECT_EQ(loaded->ca_pem, files.ca_pem);
    EXPECT_EQ(slurp(dir / "identity.json"), node::identity_meta_text(kMeta));

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "cert.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
    // The CA certificate is the one file that others may read; the 0700 folder still keeps them
    // from reaching it by path.
    EXPECT_EQ(mode_of(dir / "ca.pem"), 0644u);
    EXPECT_TRUE(hidden_entries(dir).empty());
}

TEST(WriteIdentityFiles, AFailedReEnrollmentLeavesTheOldIdentityUsable) {
    TempPkiDir dir;
    const auto old_ca = testing::TestCa::create("old CA");
    const node::IdentityFiles old_files = files_from(old_ca, kMeta);
    ASSERT_TRUE(node::write_identity_files(dir.path(), old_files).has_value());

    node::IdentityMeta new_meta = kMeta;
    new_meta.worker_id = "w-2";
    node::IdentityFiles new_files = files_from(testing::TestCa::create("new CA"), new_meta);
    // The added newlines push the certificate past 4096 bytes, double the 2048-byte limit, so its
    // write must fail wherever the PEM text itself ends.
    new_files.cert_pem.append(4096, '\n');  // larger than the file size limit below

    // Writing runs out of room part way (the file size limit stands in for a
    // full disk); run it in a child so the limit stays there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // By default, exceeding the limit kills the process with SIGXFSZ; with the signal ignored, the
    // write returns an error that the code can handle. The child reports through its exit status,
    // 0 for the expected Io error and 1 for anything else, and leaves by _exit so that no
    // destructors or exit handlers inherited from the parent run twice.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2048, 2048};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = node::write_identity_files(dir.path(), new_files);
        ::_exit(!result.has_value() && result.error().kind == core::WorkerError::Kind::Io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit code means nothing if a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail as expected";

    // The parent has no size limit and reads what the child left on disk: still the old set, with
    // no dot files from the broken attempt.
    const auto loaded = node::load_identity(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->meta, kMeta);
    EXPECT_EQ(loaded->key_pem, old_files.key_pem);
    EXPECT_EQ(loaded->cert_pem, old_files.cert_pem);
    EXPECT_EQ(loaded->ca_pem, old_files.ca_pem);
    EXPECT_TRUE(hidden_entries(dir.path()).empty());

    // The same write without the padding goes through, so the failed attempt does not block a
    // later one. The store takes any text, so this certificate need not pair with key_pem.
    new_files.cert_pem = files_from(testing::TestCa::create("new CA"), new_meta).cert_pem;
    ASSERT_TRUE(node::write_identity_files(dir.path(), new_files).has_value());
    EXPECT_EQ(node::load_identity(dir.path())->meta.worker_id, "w-2");
    EXPECT_TRUE(hidden_entries(dir.path()).empty());
}

TEST(WriteIdentityFiles, AFailureWhileMovingIntoPlacePutsTheOldFilesBack) {
    TempPkiDir dir;
    // There is deliberately no old cert.pem. Undoing the moves then has two cases to cover:
    // key.pem must get its old content back, while the new cert.pem must be removed.
    spit(dir / "key.pem", "old key");
    spit(dir / "ca.pem", "old ca");
    spit(dir / "identity.json", node::identity_meta_text(kMeta));

    node::IdentityMeta new_meta = kMeta;
    new_meta.worker_id = "w-2";
    // The third move ("ca.pem") fails after "key.pem" and "cert.pem" are in place.
    node::identity_detail::fail_nth_identity_move(3);
    const auto result = node::write_identity_files(dir.path(), {"new key", "new cert", "new ca", new_meta});
    // Zero switches the hook off. This comes before the assertions, since a failing ASSERT returns
    // at once and could leave the hook armed for later tests.
    node::identity_detail::fail_nth_identity_move(0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "io: " + (dir / "ca.pem").string() + ": Input/output error");

    EXPECT_EQ(slurp(dir / "key.pem"), "old key");
    EXPECT_FALSE(fs::exists(dir / "cert.pem"));  // it had no predecessor
    EXPECT_EQ(slurp(dir / "ca.pem"), "old ca");
    // The record must still be the old one, or it would describe a worker whose key has been
    // rolled back.
    EXPECT_EQ(slurp(dir / "identity.json"), node::identity_meta_text(kMeta));
    EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
}

// Where the path to the identity folder is made to lead elsewhere again and
// again (the folder exchanged by a rename with another user's folder), each
// identity set and token lands whole in the folder as it was opened and
// judged, or is refused for the other user's folder; that folder, which root
// never writes into, receives nothing.
TEST(WriteIdentityFiles, LandInTheFolderJudgedWhateverItsPathLeadsToMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempPkiDir root;
    const fs::path dir = root / "identity";
    const fs::path theirs = root / "theirs";
    fs::create_directories(dir);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // A descriptor stays with the folder it was opened on, whatever name that folder has later.
    // The checks read through these two, because during the exchange the paths dir and theirs may
    // each lead to either folder.
    const util::UniqueFd ours = test_support::hold_folder(dir);
    const util::UniqueFd their_folder = test_support::hold_folder(theirs);
    ASSERT_TRUE(ours.valid() && their_folder.valid());
    // A refusal is accepted only for the ownership reason; any other error would mean that the
    // exchange broke the write itself.
    const auto refused_for_theirs = [](const core::WorkerError& error) {
        EXPECT_NE(error.display().find("is owned by uid 65534"), std::string::npos) << error.display();
    };
    int written = 0;
    int refused = 0;
    {
        // The inner scope ends the exchange before the final look for leftovers.
        test_support::ExchangedFolders exchanging(dir, theirs);
        // Which folder a round meets is a matter of timing, so the loop goes on until it has seen
        // five written sets and one refusal, which takes at least six rounds, or stops at 100.
        for (int round = 0; round < 100 && (written < 5 || refused < 1); ++round) {
            SCOPED_TRACE(round);
            const std::string n = std::to_string(round);
            node::IdentityMeta meta = kMeta;
            // The round number goes into all four files, so a file left from an earlier round
            // cannot pass for one of this round.
            meta.worker_id = "w-" + n;
            const auto set = node::write_identity_files(dir, {"key " + n, "cert " + n, "ca " + n, meta});
            // Checked before the result is looked at, because neither a success nor a refusal may
            // leave anything in the other user's folder, not even a temporary file.
            EXPECT_EQ(test_support::names_beneath(their_folder.get()), std::vector<std::string>{});
            if (set) {
                ++written;
                EXPECT_EQ(test_support::read_beneath(ours.get(), "key.pem"), "key " + n);
                EXPECT_EQ(test_support::read_beneath(ours.get(), "cert.pem"), "cert " + n);
                EXPECT_EQ(test_support::read_beneath(ours.get(), "ca.pem"), "ca " + n);
                EXPECT_EQ(test_support::read_beneath(ours.get(), "identity.json"), node::identity_meta_text(meta));
            } else {
                ++refused;
                refused_for_theirs(set.error());
            }
            // The single-file writer is held to the same rule, on its own opening of the path: it
            // may be refused in a round where the set was written, or the other way round. Its
            // refusals do not count towards the loop's end.
            const auto token = node::write_private_file(dir / "data_token", "token " + n);
            EXPECT_EQ(test_support::names_beneath(their_folder.get()), std::vector<std::string>{});
            if (token) {
                EXPECT_EQ(test_support::read_beneath(ours.get(), "data_token"), "token " + n);
            } else {
                refused_for_theirs(token.error());
            }
            // EXPECT does not stop the test, so this ends it at the first bad round and spares the
            // log up to 100 repeats.
            if (::testing::Test::HasFailure()) break;
        }
    }
    // Nothing staged or kept aside is left behind.
    for (const std::string& name : test_support::names_beneath(ours.get())) EXPECT_FALSE(name.starts_with('.')) << name;
}

// An identity is read as one set from its folder as opened and judged once:
// while the path is exchanged again and again between two stores, each read
// is one store's record, key, certificate and CA, never parts of both.
TEST(LoadIdentity, ReadsOneStoreWholeWhateverItsPathLeadsToMeanwhile) {
    TempPkiDir root;
    const fs::path dir = root / "identity";
    const fs::path other = root / "other";
    // Both stores are complete before the exchange starts, and each marks all its files with its
    // own letter, "a" or "b", so a mixed read shows up as differing letters.
    for (const auto& [store, tag] : {std::pair{dir, std::string("a")}, std::pair{other, std::string("b")}}) {
        node::IdentityMeta meta = kMeta;
        meta.worker_id = "w-" + tag;
        ASSERT_TRUE(node::write_identity_files(store, {"key " + tag, "cert " + tag, "ca " + tag, meta}));
    }
    // Declared after root, so it is destroyed first, even when an assertion returns early, and the
    // temporary folder outlives it.
    test_support::ExchangedFolders exchanging(dir, other);
    for (int round = 0; round < 300; ++round) {
        const auto loaded = node::load_identity(dir);
        // Both stores were written by this same process, so no read may be refused here, whichever
        // store the path leads to.
        ASSERT_TRUE(loaded) << loaded.error().display();
        // The record decides which store was read, and the other three files must then agree. With
        // "w-a" in the record, for example, a key of "key b" would mean that the path was followed
        // again between two files.
        const std::string tag = loaded->meta.worker_id == "w-a" ? "a" : "b";
        EXPECT_EQ(loaded->key_pem, "key " + tag) << "round " << round;
        EXPECT_EQ(loaded->cert_pem, "cert " + tag) << "round " << round;
        EXPECT_EQ(loaded->ca_pem, "ca " + tag) << "round " << round;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(exchanging.stop(), 0);
}

}  // namespace
}  // namespace tamber_worker
