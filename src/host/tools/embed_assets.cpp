// Build tool: turns the page build output into a C++ source that defines config::embedded_assets().
// Every file is stored brotli-compressed under its exact path; each script's SHA-256 goes into the
// content-security policy's script sources. Usage: embed_assets OUTPUT.cpp DIST_DIR ICON.png

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, length));
    return "'sha256-" + base64 + "'";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::fprintf(stderr, "usage: embed_assets OUTPUT.cpp DIST_DIR ICON.png\n");
        return 2;
    }
    const fs::path output = argv[1], dist = argv[2], icon = argv[3];

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::ranges::sort(files);
    if (!fs::is_regular_file(dist / "index.html")) throw std::runtime_error("no index.html in " + dist.string());

    std::ostringstream out;
    out << "// Generated from the page build output; do not edit.\n"
           "#include \"config/host_config.hpp\"\n\nnamespace config {\nnamespace {\n\n";
    std::vector<std::string> entries, hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string data = read_file(files[i]);
        const std::string name = "asset_" + std::to_string(i);
        write_bytes(out, name, compress(data));
        const std::string path = "/" + fs::relative(files[i], dist).generic_string();
        entries.push_back("{" + quoted(path) + ", " + name + ", " + std::to_string(data.size()) + "}");
        if (files[i].extension() == ".js") hashes.push_back(sha256_source(data));
    }
    write_bytes(out, "icon_png", read_file(icon));
    out << "\nconst Asset assets[] = {\n";
    for (const auto& entry : entries) out << "    " << entry << ",\n";
    out << "};\n\nconst std::string_view script_hashes[] = {\n";
    for (const auto& hash : hashes) out << "    " << quoted(hash) << ",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n\n}  // namespace\n\n"
           "EmbeddedAssets embedded_assets() {\n"
           "    return {assets, std::span(script_hashes, "
        << hashes.size()
        << "), icon_png};\n}\n\n}  // namespace config\n";

    const fs::path temporary = output.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary) << out.str();
    fs::rename(temporary, output);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "embed_assets: %s\n", error.what());
    return 1;
}
