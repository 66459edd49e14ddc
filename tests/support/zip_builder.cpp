#include "support/zip_builder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <stdexcept>

namespace zc::test {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& data) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 failed");
  }
  out.resize(size);
  return out;
}

std::string run_lzma(lzma_stream& s, const std::string& data) {
  std::string out(data.size() + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.avail_out = out.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) {
    throw std::runtime_error("lzma_code failed");
  }
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

std::string xz(const std::string& data) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC32) != LZMA_OK) {
    throw std::runtime_error("xz encoder failed");
  }
  return run_lzma(s, data);
}

// The zip form of LZMA: a 4-byte version and size header, the 5 property bytes, then the
// raw stream with an end marker (the .lzma header's 8-byte size is dropped).
std::string zip_lzma(const std::string& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &options) != LZMA_OK) {
    throw std::runtime_error("lzma encoder failed");
  }
  std::string alone = run_lzma(s, data);
  std::string out;
  out += '\x10';
  out += '\x02';
  put16(out, 5);
  out += alone.substr(0, 5);
  out += alone.substr(13);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) {
    throw std::runtime_error("zstd failed");
  }
  out.resize(n);
  return out;
}

std::string compress(const ZipEntrySpec& e) {
  if (e.raw) {
    return *e.raw;
  }
  switch (e.method) {
    case kStored:
      return e.data;
    case kDeflate:
    case kDeflate64:
      return raw_deflate(e.data);
    case kBzip2:
      return bzip2(e.data);
    case kLzma:
      return zip_lzma(e.data);
    case kZstd:
      return zstd(e.data);
    case kXz:
      return xz(e.data);
    default:
      return e.data;
  }
}

}  // namespace

std::string build_zip(const std::vector<ZipEntrySpec>& entries,
                      const std::vector<std::size_t>& directory_order) {
  std::string out;
  std::vector<std::string> records;
  for (const auto& e : entries) {
    std::string packed = compress(e);
    std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    std::uint16_t flags =
        (e.encrypted ? 0x0001 : 0) | (e.utf8_name ? 0x0800 : 0) | (e.method == kLzma ? 0x0002 : 0);
    std::uint16_t version = e.method == kStored || e.method == kDeflate ? 20 : 63;
    auto offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t usize = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Zip64: the sizes (and, in the directory, the offset) saturated, the values in extra 1.
    auto zip64_extra = [&](bool with_offset) {
      std::string x;
      put16(x, 1);
      put16(x, with_offset ? 24 : 16);
      put32(x, usize);
      put32(x, 0);
      put32(x, static_cast<std::uint32_t>(packed.size()));
      put32(x, 0);
      if (with_offset) {
        put32(x, offset);
        put32(x, 0);
      }
      return x;
    };
    std::string local_extra = e.zip64 ? zip64_extra(false) : "";
    std::string central_extra = e.central_extra.value_or(e.zip64 ? zip64_extra(true) : "");
    auto common = [&](std::string& h, const std::string& extra) {
      put16(h, version);
      put16(h, flags);
      put16(h, e.method);
      put16(h, 0);       // time
      put16(h, 0x5421);  // date: 2022-01-01
      put32(h, crc);
      put32(h, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size()));
      put32(h, e.zip64 ? 0xFFFFFFFF : usize);
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, static_cast<std::uint32_t>(extra.size()));
    };
    put32(out, 0x04034b50);
    common(out, local_extra);
    out += e.name;
    out += local_extra;
    out += packed;

    std::string& central = records.emplace_back();
    put32(central, 0x02014b50);
    put16(central, 0x0300 | version);  // made by Unix
    common(central, central_extra);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    bool is_dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    put32(central, e.unix_mode.value_or(is_dir ? 040755u : 0100644u) << 16);
    put32(central, e.zip64 ? 0xFFFFFFFF : offset);
    central += e.name;
    central += central_extra;
  }
  std::vector<std::size_t> order = directory_order;
  if (order.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      order.push_back(i);
    }
  }
  std::string central;
  for (std::size_t i : order) {
    central += records.at(i);
  }
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(order.size()));
  put16(out, static_cast<std::uint32_t>(order.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace zc::test
