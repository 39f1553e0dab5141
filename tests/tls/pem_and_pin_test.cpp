#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_pki.hpp"
#include "tls/pinned.hpp"

namespace tamber_worker {
namespace {

using testing::TestCa;

std::string command_output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    ::pclose(pipe);
    return output;
}

std::string body_of(const std::string& pem) {
    const auto begin = pem.find('\n') + 1;
    const auto end = pem.find("-----END");
    return pem.substr(begin, end - begin);
}

TEST(SpkiPin, IsTheUnpaddedBase64UrlSha256OfTheSubjectPublicKeyInfo) {
    testing::TempPkiDir dir;
    const auto ca = TestCa::create("pin CA");
    const auto certificate_path = ca.write_cert(dir.path(), "ca.pem");
    const std::string expected = command_output(
        "openssl x509 -in " + certificate_path.string() +
        " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64 -A"
        " | tr '+/' '-_' | tr -d '=\\n'");

    const auto der = tls::pem_certificates(ca.cert_pem());
    ASSERT_EQ(der.size(), 1u);
    const auto pin = tls::certificate_spki_pin(der.front());
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(*pin, expected);
    EXPECT_EQ(pin->size(), 43u);
    EXPECT_EQ(*pin, ca.spki_pin());
    EXPECT_EQ(tls::pem_first_certificate_pin(ca.cert_pem()), expected);

    EXPECT_EQ(tls::certificate_spki_pin(tls::Der{0x30, 0x00}), std::nullopt);
    EXPECT_EQ(tls::certificate_spki_pin(tls::Der{}), std::nullopt);
}

TEST(PemBlocks, ReturnsTheDecodableBlocksOfTheLabelInOrder) {
    const auto first = TestCa::create("first");
    const auto second = TestCa::create("second");
    const auto key = first.key_pem();

    // Comments between blocks, other labels, blank lines and odd white space
    // (tabs, CRLF, a no-break space) inside a block are all fine.
    std::string spaced = first.cert_pem();
    spaced.replace(spaced.find('\n', spaced.find('\n') + 1), 1, "\r\n\t \xc2\xa0");
    const std::string text = "leading words\n" + spaced + "# a comment\n" + key + "\n\n" + second.cert_pem() + "tail";
    const auto blocks = tls::pem_blocks(text, "CERTIFICATE");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], tls::pem_certificates(first.cert_pem()).at(0));
    EXPECT_EQ(blocks[1], tls::pem_certificates(second.cert_pem()).at(0));
    EXPECT_EQ(tls::pem_blocks(text, "PRIVATE KEY").size(), 1u);
    EXPECT_TRUE(tls::pem_blocks(text, "CERT").empty());
    EXPECT_TRUE(tls::pem_blocks("", "CERTIFICATE").empty());
}

TEST(PemBlocks, SkipsBlocksThatAreNotCanonicalBase64) {
    const auto good = TestCa::create("good");
    const std::string body = body_of(good.cert_pem());
    auto with_body = [](const std::string& content) {
        return "-----BEGIN CERTIFICATE-----\n" + content + "-----END CERTIFICATE-----\n";
    };
    std::string wrong_fill = body;
    const auto last = wrong_fill.find_last_not_of("=\n");
    wrong_fill = wrong_fill.substr(0, last + 1) + (body.ends_with("==\n") ? "=\n" : "==\n");

    const std::vector<std::string> broken{
        with_body(wrong_fill),
        with_body("Proc-Type: 4,ENCRYPTED\n\n" + body),
        with_body("QQ==QQ==\n"),
        with_body("QR==\n"),  // unused bits set: not canonical
    };
    for (const std::string& block : broken) {
        const auto blocks = tls::pem_blocks(block + good.cert_pem(), "CERTIFICATE");
        ASSERT_EQ(blocks.size(), 1u) << block;
        EXPECT_EQ(blocks[0], tls::pem_certificates(good.cert_pem()).at(0));
    }
    // An unterminated block ends the search.
    EXPECT_TRUE(tls::pem_blocks("-----BEGIN CERTIFICATE-----\n" + body, "CERTIFICATE").empty());
}

TEST(PemFirstCertificatePin, LooksOnlyAtTheFirstDecodableBlock) {
    const auto ca = TestCa::create("ca");
    const std::string not_a_certificate = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    const std::string not_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(tls::pem_first_certificate_pin(not_a_certificate + ca.cert_pem()), std::nullopt);
    EXPECT_EQ(tls::pem_first_certificate_pin(not_base64 + ca.cert_pem()), ca.spki_pin());
    EXPECT_EQ(tls::pem_first_certificate_pin(ca.key_pem()), std::nullopt);
}

TEST(PemPrivateKey, FindsOnlyPkcs8Blocks) {
    const auto ca = TestCa::create("ca");
    const auto key = tls::pem_private_key("junk\n" + ca.cert_pem() + ca.key_pem());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, tls::pem_blocks(ca.key_pem(), "PRIVATE KEY").at(0));

    for (const char* label : {"EC PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}) {
        const std::string block =
            std::string("-----BEGIN ") + label + "-----\nQUJD\n-----END " + label + "-----\n";
        EXPECT_EQ(tls::pem_private_key(block), std::nullopt) << label;
    }
}

}  // namespace
}  // namespace tamber_worker
