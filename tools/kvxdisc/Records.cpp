// What the commands leave besides their images: the ddrescue map file of a read, and the
// hashes of the files written (OpenSSL's libcrypto; nothing here is hand-written crypto).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Cli.h"

#if defined(KVXDISC_HAVE_CRYPTO)
#include <openssl/evp.h>
#endif

namespace cli {

// The list is a by-value copy, so sorting it leaves the caller's own order alone. Each LBA either
// extends the last range, when it is the sector just past that range's end, or opens a new one:
// {7, 5, 6, 6, 9} gives {5, 3} and {9, 1}. An empty list gives no ranges.
std::vector<SectorRange> RangesOf(std::vector<uint32_t> lbas) {
  std::sort(lbas.begin(), lbas.end());
  // A repeated LBA would fail the adjacency test below and open a second range over a sector
  // already counted.
  lbas.erase(std::unique(lbas.begin(), lbas.end()), lbas.end());
  std::vector<SectorRange> out;
  for (uint32_t lba : lbas) {
    if (!out.empty() && out.back().first + out.back().count == lba) {
      ++out.back().count;
    } else {
      out.push_back({lba, 1});
    }
  }
  return out;
}

namespace {

// Eight digits is the least width, not the most: 2048 gives 0x00000800, and positions past 4 GiB
// simply take more digits.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Walks the image once from byte 0, so the bad ranges must come in rising order, as RangesOf
// returns them. With 2048-byte sectors, firstLba 0, total 100, 50 done, unfinished and {10, 2}
// bad, the blocks are '+' to 20480, '-' to 24576, '+' to 102400 and '?' to 204800.
bool WriteMapFile(const std::string& hostPath, uint32_t firstLba, uint32_t total, uint32_t doneSectors,
                  uint32_t sectorSize, const std::vector<SectorRange>& bad, bool finished, const std::string& command) {
  // The map's lines: position and size in bytes of the image, and the status of that block:
  // '+' finished, '-' bad sector(s), '?' not tried (what an unfinished read leaves).
  struct Block {
    uint64_t position, size;
    char status;
  };
  std::vector<Block> blocks;
  // Widened before multiplying: in 32 bits, 2097152 sectors of 2048 bytes would already wrap to 0.
  const uint64_t end = static_cast<uint64_t>(total) * sectorSize;
  const uint64_t tried = finished ? end : std::min<uint64_t>(end, static_cast<uint64_t>(doneSectors) * sectorSize);
  uint64_t at = 0;
  // Covers the bytes from at up to the given end and moves at there. An end at or behind at adds
  // nothing, which lets callers pass ends without checking them, and a neighbour of the same
  // status is lengthened so that blocks stay contiguous and merged.
  auto add = [&](uint64_t to, char status) {
    if (to <= at) return;
    if (!blocks.empty() && blocks.back().status == status) {
      blocks.back().size += to - at;
    } else {
      blocks.push_back({at, to - at, status});
    }
    at = to;
  };
  // Splits a stretch without bad sectors at the point the read reached; either half may be empty.
  auto good = [&](uint64_t to) {
    add(std::min(to, tried), '+');
    add(to, '?');
  };
  for (const SectorRange& r : bad) {
    if (r.first < firstLba) continue;
    const uint64_t from = static_cast<uint64_t>(r.first - firstLba) * sectorSize;
    const uint64_t to = std::min(end, from + static_cast<uint64_t>(r.count) * sectorSize);
    // Skips ranges past the image or already covered. One that only partly overlaps gets through,
    // and add then records just its uncovered tail.
    if (from >= end || to <= at) continue;
    good(from);
    add(to, '-');
  }
  good(end);

  // Written under another name and renamed at the end, so a failed write leaves whatever hostPath
  // held before.
  const std::string part = hostPath + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
      return false;
    }
    out << "# Mapfile. Created by kvxdisc\n";
    out << "# current_pos  current_status  current_pass\n";
    out << Hex(tried < end ? tried : 0) << "     "
        << (finished ? '+' : '?') << "               1\n";
    out << "#      pos        size  status\n";
    for (const Block& b : blocks) out << Hex(b.position) << "  " << Hex(b.size) << "  " << b.status << "\n";
    // Flushed before the test, since an error in buffered output would otherwise show only when
    // the stream closes.
    out.flush();
    if (!out) {
      Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
      std::remove(part.c_str());
      return false;
    }
  }
  if (std::rename(part.c_str(), hostPath.c_str()) != 0) {
    // The reason is taken before the removal, which can change errno.
    Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
    std::remove(part.c_str());
    return false;
  }
  return true;
}

bool HashingAvailable() {
#if defined(KVXDISC_HAVE_CRYPTO)
  return true;
#else
  return false;
#endif
}

// Feeds both digests from a single pass over the file. The hashes count only when this returns
// true.
bool HashFile(const std::string& hostPath, std::string* sha256, std::string* md5, std::string* error) {
#if defined(KVXDISC_HAVE_CRYPTO)
  std::FILE* file = std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) {
    *error = hostPath + ": " + Reason(errno);
    return false;
  }
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null context is never initialised.
  bool ok = sha != nullptr && md != nullptr && EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    ok = EVP_DigestUpdate(sha, buffer.data(), n) == 1 && EVP_DigestUpdate(md, buffer.data(), n) == 1;
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (std::ferror(file)) {
    *error = hostPath + ": " + Reason(errno);
    ok = false;
  }
  std::fclose(file);
  // Writes the digest as lower-case hex, high half of each byte first: 0xA7 becomes "a7".
  auto finish = [](EVP_MD_CTX* ctx, std::string* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
    static const char kDigits[] = "0123456789abcdef";
    out->clear();
    for (unsigned int i = 0; i < length; ++i) {
      *out += kDigits[digest[i] >> 4];
      *out += kDigits[digest[i] & 15];
    }
    return true;
  };
  if (ok) ok = finish(sha, sha256) && finish(md, md5);
  // Filled only when still empty, to keep the more exact message of a read error.
  if (!ok && error->empty()) *error = hostPath + ": the hash could not be computed";
  // Freeing a null context does nothing, so a failed allocation needs no path of its own.
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md);
  return ok;
#else
  (void)hostPath;
  (void)sha256;
  (void)md5;
  *error = "this kvxdisc was built without a crypto library (OpenSSL's libcrypto): no --hash";
  return false;
#endif
}

}  // namespace cli
