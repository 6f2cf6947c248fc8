/*
 * Picks one icon out of a Windows executable and returns it as a stored PNG stream or as decoded
 * pixels. Both public readers wrap their input in a PeSource, which holds reads to the input's
 * size, and pass it to ReadIcon. PeImage parses the headers and uses the section table to turn
 * image addresses into file offsets. ReadIcon walks the resource tree twice: for the icon group,
 * then for the image that the chosen group entry names by id. DecodeIconBitmap takes images that
 * are not PNG and checks its own bounds.
 */
#include "platform/pe_icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

constexpr uint32_t kResourceTypeIcon = 3;
constexpr uint32_t kResourceTypeIconGroup = 14;
constexpr uint16_t kMaxSections = 96;
// Bounds on what one file may make us read.
constexpr uint32_t kMaxDirectoryEntries = 4096;
// A 6-byte group header and up to 1024 entries of 14 bytes.
constexpr uint32_t kMaxGroupBytes = 6 + 14 * 1024;
constexpr uint32_t kMaxIconBytes = 4u << 20;
constexpr int kMaxIconSide = 1024;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Bounded positioned reads from the file or the buffer.
class PeSource {
 public:
  using ReadFn = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;
  PeSource(uint64_t size, ReadFn read) : size_(size), read_(std::move(read)) {}

  uint64_t size() const { return size_; }
  std::optional<std::vector<uint8_t>> Read(uint64_t offset, uint64_t n) const {
    // The offset is tested first so that the subtraction cannot wrap. With size 100, a read of 20
    // at 90 fails because 10 bytes are left. The buffer is allocated after this check, so a false
    // length cannot ask for more memory than the input's size.
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(n));
    if (n > 0 && !read_(offset, static_cast<size_t>(n), out.data())) return std::nullopt;
    return out;
  }

 private:
  uint64_t size_;
  ReadFn read_;
};

struct PeSection {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
};

class PeImage {
 public:
  static Result<PeImage> Open(const PeSource& src) {
    PeImage img(src);
    auto dos = src.Read(0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return Error::New("not an executable image");
    // The DOS header holds the PE header's offset at 0x3c. The 24 bytes read there are the 4-byte
    // signature and the 20-byte COFF header.
    uint32_t pe_at = Le32(dos->data() + 0x3c);
    auto coff = src.Read(pe_at, 24);
    if (!coff || std::memcmp(coff->data(), "PE\0\0", 4) != 0) return Error::New("no PE header");
    uint16_t sections = Le16(coff->data() + 6);
    uint16_t optional_size = Le16(coff->data() + 20);
    if (sections == 0 || sections > kMaxSections) return Error::New("bad section count");
    // The sum is made in 64 bits, because pe_at comes from the file and could wrap a 32-bit one.
    auto opt = src.Read(uint64_t{pe_at} + 24, optional_size);
    if (!opt || optional_size < 2) return Error::New("bad optional header");
    uint16_t magic = Le16(opt->data());
    size_t count_at, dirs_at;
    // 0x10b is PE32 and 0x20b is PE32+, whose wider fields push the directory count and the
    // directories 16 bytes further on.
    if (magic == 0x10b) {
      count_at = 92, dirs_at = 96;
    } else if (magic == 0x20b) {
      count_at = 108, dirs_at = 112;
    } else {
      return Error::New("unknown optional header");
    }
    if (opt->size() < count_at + 4) return Error::New("short optional header");
    uint32_t dir_count = Le32(opt->data() + count_at);
    // The resource directory is the third data directory.
    if (dir_count < 3 || opt->size() < dirs_at + 3 * 8) return Error::New("no resource directory");
    // Each data directory is an address and a size of 4 bytes each, so the third starts 16 bytes
    // in.
    img.resource_rva_ = Le32(opt->data() + dirs_at + 16);
    img.resource_size_ = Le32(opt->data() + dirs_at + 20);
    if (img.resource_rva_ == 0 || img.resource_size_ < 16) return Error::New("no resources");
    auto table = src.Read(uint64_t{pe_at} + 24 + optional_size, uint64_t{sections} * 40);
    if (!table) return Error::New("section table out of bounds");
    for (uint16_t i = 0; i < sections; ++i) {
      const uint8_t* s = table->data() + i * 40;
      // The header stores size before address in both pairs, so the offsets are out of order here
      // to fit PeSection's fields.
      img.sections_.push_back(PeSection{Le32(s + 12), Le32(s + 8), Le32(s + 20), Le32(s + 16)});
    }
    return img;
  }

  // The file offset of n bytes at rva, all inside one section's data.
  std::optional<uint64_t> Locate(uint32_t rva, uint64_t n) const {
    for (const PeSection& s : sections_) {
      uint64_t extent = std::max(s.virtual_size, s.raw_size);
      if (rva < s.virtual_address || rva - s.virtual_address >= extent) continue;
      uint64_t within = rva - s.virtual_address;
      // Addresses past raw_size exist in memory but have no bytes in the file. For a section at
      // 0x1000 with virtual size 0x300, raw size 0x200 and raw offset 0x400, address 0x1010 gives
      // 0x410, while 0x1250 belongs to the section but fails.
      if (within > s.raw_size || n > s.raw_size - within) return std::nullopt;
      return uint64_t{s.raw_offset} + within;
    }
    return std::nullopt;
  }

  std::optional<std::vector<uint8_t>> ReadRva(uint32_t rva, uint64_t n) const {
    auto at = Locate(rva, n);
    if (!at) return std::nullopt;
    // Locate holds the range to the section's stated data, and Read holds it to the real input,
    // which may end earlier than the section claims.
    return src_.Read(*at, n);
  }

  // Reads bytes at an offset from the resource directory's start, inside it.
  std::optional<std::vector<uint8_t>> ReadResource(uint32_t offset, uint32_t n) const {
    if (offset > resource_size_ || n > resource_size_ - offset) return std::nullopt;
    if (offset > UINT32_MAX - resource_rva_) return std::nullopt;
    return ReadRva(resource_rva_ + offset, n);
  }

  // The top bit of each stored word is a flag, split off into named and subdirectory. For a named
  // entry id is not a number to compare but the place of its name; offset counts from the start of
  // the resource directory.
  struct DirEntry {
    bool named = false;
    uint32_t id = 0;
    bool subdirectory = false;
    uint32_t offset = 0;
  };

  // The entries of the directory at offset, named ones first, as stored.
  std::optional<std::vector<DirEntry>> Directory(uint32_t offset) const {
    auto head = ReadResource(offset, 16);
    if (!head) return std::nullopt;
    // The named and numbered counts are 16 bits each and are added in 32 bits. The limit below
    // also keeps count * 8 small.
    uint32_t count = uint32_t{Le16(head->data() + 12)} + Le16(head->data() + 14);
    if (count > kMaxDirectoryEntries) return std::nullopt;
    auto raw = ReadResource(offset + 16, count * 8);
    if (!raw) return std::nullopt;
    std::vector<DirEntry> out;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t name = Le32(raw->data() + i * 8);
      uint32_t target = Le32(raw->data() + i * 8 + 4);
      out.push_back(DirEntry{(name & 0x80000000u) != 0, name & 0x7fffffffu, (target & 0x80000000u) != 0,
                             target & 0x7fffffffu});
    }
    return out;
  }

  // The data of the first language of the resource (type, pick) where pick
  // chooses among the type's entries.
  std::optional<std::vector<uint8_t>> Resource(uint32_t type,
                                               const std::function<bool(const DirEntry&)>& pick,
                                               uint32_t max_bytes) const {
    // The tree is read to a fixed depth of type, name and language, so a directory that points
    // back at itself cannot cause a loop.
    auto root = Directory(0);
    if (!root) return std::nullopt;
    auto type_entry = std::find_if(root->begin(), root->end(), [&](const DirEntry& e) {
      return !e.named && e.id == type && e.subdirectory;
    });
    if (type_entry == root->end()) return std::nullopt;
    auto names = Directory(type_entry->offset);
    if (!names) return std::nullopt;
    auto name_entry = std::find_if(names->begin(), names->end(), pick);
    if (name_entry == names->end() || !name_entry->subdirectory) return std::nullopt;
    auto languages = Directory(name_entry->offset);
    if (!languages || languages->empty() || (*languages)[0].subdirectory) return std::nullopt;
    auto data_entry = ReadResource((*languages)[0].offset, 16);
    if (!data_entry) return std::nullopt;
    // Unlike the offsets in the tree, the data entry's address is relative to the image, so it
    // goes through ReadRva and may lie outside the resource directory.
    uint32_t rva = Le32(data_entry->data());
    uint32_t size = Le32(data_entry->data() + 4);
    if (size == 0 || size > max_bytes) return std::nullopt;
    return ReadRva(rva, size);
  }

 private:
  explicit PeImage(const PeSource& src) : src_(src) {}
  const PeSource& src_;
  uint32_t resource_rva_ = 0;
  uint32_t resource_size_ = 0;
  std::vector<PeSection> sections_;
};

Result<PeIcon> ReadIcon(const PeSource& src, int wanted) {
  auto img = PeImage::Open(src);
  if (!img.ok()) return img.error();
  // The first group in directory order, as the shell's first icon.
  auto group = img->Resource(
      kResourceTypeIconGroup, [](const PeImage::DirEntry&) { return true; }, kMaxGroupBytes);
  if (!group) return Error::New("no icon group");
  // The first word is reserved as 0, and type 1 means icons; cursor groups carry 2.
  if (group->size() < 6 || Le16(group->data()) != 0 || Le16(group->data() + 2) != 1) {
    return Error::New("bad icon group");
  }
  uint16_t count = Le16(group->data() + 4);
  if (count == 0 || group->size() < 6 + size_t{count} * 14) return Error::New("bad icon group");
  // Nearest the wanted size; on a tie the larger (scaling down looks better),
  // then the deeper colour.
  int best = -1;
  int best_side = 0, best_bits = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = group->data() + 6 + i * 14;
    // The width is one byte, so 256 is stored as 0.
    int side = e[0] == 0 ? 256 : e[0];
    int bits = Le16(e + 6);
    auto better = [&] {
      if (best < 0) return true;
      // With 64 wanted, 32 and 96 are both 32 away and 96 wins. An entry equal in size and depth
      // does not replace the earlier one.
      int d = std::abs(side - wanted), bd = std::abs(best_side - wanted);
      if (d != bd) return d < bd;
      if (side != best_side) return side > best_side;
      return bits > best_bits;
    };
    if (better()) best = i, best_side = side, best_bits = bits;
  }
  uint16_t icon_id = Le16(group->data() + 6 + best * 14 + 12);
  auto data = img->Resource(
      kResourceTypeIcon, [&](const PeImage::DirEntry& e) { return !e.named && e.id == icon_id; },
      kMaxIconBytes);
  if (!data) return Error::New("icon " + std::to_string(icon_id) + " of the group is missing");
  if (data->size() >= sizeof kPngSignature &&
      std::memcmp(data->data(), kPngSignature, sizeof kPngSignature) == 0) {
    PeIcon icon;
    // width and height stay 0 for a PNG; its contents are not looked at past the signature.
    icon.png = std::move(*data);
    return icon;
  }
  return DecodeIconBitmap(data->data(), data->size());
}

}  // namespace

Result<PeIcon> DecodeIconBitmap(const uint8_t* data, size_t size) {
  if (size < 40) return Error::New("short icon bitmap");
  uint32_t header = Le32(data);
  int32_t width = static_cast<int32_t>(Le32(data + 4));
  int32_t double_height = static_cast<int32_t>(Le32(data + 8));
  uint16_t planes = Le16(data + 12);
  uint16_t bits = Le16(data + 14);
  uint32_t compression = Le32(data + 16);
  uint32_t used = Le32(data + 32);
  // Headers longer than 40 bytes are accepted; the colour table starts after the stated length.
  if (header < 40 || header > size) return Error::New("bad icon bitmap header");
  if (width < 1 || width > kMaxIconSide || double_height < 2 || double_height > 2 * kMaxIconSide) {
    return Error::New("bad icon bitmap size");
  }
  if (planes != 1 || compression != 0) return Error::New("unsupported icon bitmap");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return Error::New("unsupported icon depth");
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
  // 64.
  const int height = double_height / 2;
  // A colour count of 0, or one too large for the depth, means a full table: 16 colours at 4 bits.
  uint64_t colours = bits <= 8 ? (used != 0 && used < (1u << bits) ? used : (1u << bits)) : 0;
  uint64_t palette_at = header;
  uint64_t pixels_at = palette_at + colours * 4;
  // Rows are padded to 4 bytes. At width 33 and 24 bits, 792 bits round up to 100 bytes, and the
  // mask's 33 bits to 8.
  uint64_t stride = (uint64_t{static_cast<uint32_t>(width)} * bits + 31) / 32 * 4;
  uint64_t mask_stride = (uint64_t{static_cast<uint32_t>(width)} + 31) / 32 * 4;
  uint64_t mask_at = pixels_at + stride * height;
  if (mask_at > size) return Error::New("icon bitmap out of bounds");
  bool has_mask = mask_at + mask_stride * height <= size;
  // A 32-bit image can do without the mask because it has an alpha byte; other depths have no
  // other source of transparency.
  if (!has_mask && bits != 32) return Error::New("icon mask out of bounds");

  PeIcon icon;
  icon.width = width;
  icon.height = height;
  icon.pixels.resize(static_cast<size_t>(width) * height);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom to top, so output row 0 comes from the last stored one.
    const uint8_t* row = data + pixels_at + stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      uint32_t argb = 0;
      if (bits == 32) {
        const uint8_t* p = row + x * 4;
        argb = (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        any_alpha = any_alpha || p[3] != 0;
      } else if (bits == 24) {
        const uint8_t* p = row + x * 3;
        argb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
      } else {
        unsigned index = 0;
        if (bits == 8) index = row[x];
        // The left pixel of a pair is in the high four bits; at 1 bit the leftmost pixel is the
        // top bit.
        if (bits == 4) index = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0f;
        if (bits == 1) index = (row[x / 8] >> (7 - x % 8)) & 1;
        // An index past the colour table leaves the pixel black instead of reading beyond the
        // table.
        if (index < colours) {
          const uint8_t* c = data + palette_at + index * 4;
          argb = (uint32_t{c[2]} << 16) | (uint32_t{c[1]} << 8) | c[0];
        }
      }
      icon.pixels[static_cast<size_t>(y) * width + x] = argb;
    }
  }
  // Alpha from the mask unless the colour rows carry their own.
  if (bits != 32 || !any_alpha) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* mask = has_mask ? data + mask_at + mask_stride * (height - 1 - y) : nullptr;
      for (int x = 0; x < width; ++x) {
        // A set mask bit means transparent. With no mask each pixel becomes opaque, so a 32-bit
        // image whose alpha bytes are all 0 does not turn out invisible.
        bool transparent = mask != nullptr && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
        uint32_t& px = icon.pixels[static_cast<size_t>(y) * width + x];
        px = (px & 0x00ffffffu) | (transparent ? 0u : 0xff000000u);
      }
    }
  }
  return icon;
}

Result<PeIcon> ReadPeIconFromMemory(const uint8_t* data, size_t size, int wanted_size) {
  // The copy has no check of its own: PeSource::Read has already held offset and n to size. The
  // buffer is borrowed, so it must last until this call returns.
  PeSource src(size, [data](uint64_t offset, size_t n, uint8_t* out) {
    std::memcpy(out, data + offset, n);
    return true;
  });
  return ReadIcon(src, wanted_size);
}

Result<PeIcon> ReadPeIcon(int fd, int wanted_size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return SysError("size of executable", errno);
  PeSource src(static_cast<uint64_t>(st.st_size), [fd](uint64_t offset, size_t n, uint8_t* out) {
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A
      // return of 0 means the file ends before the size fstat gave, for instance because it
      // shrank, and fails the read.
      ssize_t r = pread(fd, out, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      out += r, n -= static_cast<size_t>(r), offset += static_cast<uint64_t>(r);
    }
    return true;
  });
  return ReadIcon(src, wanted_size);
}

}  // namespace tarvo::platform
