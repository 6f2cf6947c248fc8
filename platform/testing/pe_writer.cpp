/*
 * Builds PE images in memory with a resource section holding the given icons, optionally behind a
 * filler section, and makes the icon bitmaps that can go into them. BuildPe fixes the section
 * addresses first, because the resource data entries store addresses relative to the image and not
 * to the section. It then writes the headers and joins headers, filler and resources. OffsetsOf
 * reads positions back from a finished image and relies on the resource section being the last
 * one.
 */
#include "platform/testing/pe_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace tarvo::platform::testing {
namespace {

// Writes little-endian on any host. The string must already reach past the last byte written,
// since nothing here grows it.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Append16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(x & 0xff);
  v.push_back(x >> 8);
}
void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xff);
}

// Sections start at multiples of 0x200 in the file and of 0x1000 in memory, so file offsets and
// addresses advance differently.
constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;
constexpr size_t kPeHeaderAt = 0x40;

// Multiples of a stay as they are, 0 included: 0x200 gives 0x200 and 0x201 gives 0x400.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The resource section for a section placed at rva.
std::string ResourceSection(const std::vector<PeIconEntry>& icons, bool with_group, uint32_t rva) {
  // Directory tree: root -> {3: icons, 14: group} -> id -> language 1033 -> data entry.
  const uint32_t n = static_cast<uint32_t>(icons.size());
  // A directory takes 16 bytes plus 8 per entry, and a data entry takes 16. With two icons and a
  // group, the icon directory is at 32, the group directory at 64, the language directories at 88,
  // the data entries at 160 and the blobs from 208.
  const uint32_t types = with_group ? 2 : 1;
  const uint32_t root_at = 0;
  const uint32_t icon_dir_at = root_at + 16 + 8 * types;
  const uint32_t group_dir_at = icon_dir_at + 16 + 8 * n;
  const uint32_t lang_at = group_dir_at + (with_group ? 16 + 8 : 0);
  const uint32_t entries = n + (with_group ? 1 : 0);
  const uint32_t data_entry_at = lang_at + entries * (16 + 8);
  uint32_t blob_at = data_entry_at + entries * 16;

  // The group is a 6-byte header and 14 bytes per icon. Each record ends with id i + 1, which must
  // match the id given to that icon in the icon directory below.
  std::vector<uint8_t> group;
  Append16(group, 0);
  Append16(group, 1);
  Append16(group, static_cast<uint16_t>(n));
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = icons[i];
    // One byte cannot hold 256, so the format writes that size as 0.
    group.push_back(e.side >= 256 ? 0 : static_cast<uint8_t>(e.side));
    group.push_back(e.side >= 256 ? 0 : static_cast<uint8_t>(e.side));
    group.push_back(0);
    group.push_back(0);
    Append16(group, 1);
    Append16(group, static_cast<uint16_t>(e.bits));
    Append32(group, static_cast<uint32_t>(e.image.size()));
    Append16(group, static_cast<uint16_t>(i + 1));
  }
  std::vector<const std::vector<uint8_t>*> blobs;
  for (const auto& e : icons) blobs.push_back(&e.image);
  // The group goes last, so blob, offset and data entry share one index: 0 to n - 1 are icons and
  // n is the group.
  if (with_group) blobs.push_back(&group);
  std::vector<uint32_t> blob_offsets;
  for (const auto* b : blobs) {
    blob_at = static_cast<uint32_t>(AlignUp(blob_at, 4));
    blob_offsets.push_back(blob_at);
    blob_at += static_cast<uint32_t>(b->size());
  }
  std::string s(AlignUp(blob_at, kFileAlign), '\0');
  // Offset 14 holds the count of entries with numeric ids; the count of named entries before it
  // stays zero.
  auto dir = [&](uint32_t at, uint16_t ids) { Put16(s, at + 14, ids); };
  auto entry = [&](uint32_t at, uint32_t id, uint32_t target, bool subdir) {
    Put32(s, at, id);
    // The high bit says that the target is another directory; without it the target is a data
    // entry.
    Put32(s, at + 4, target | (subdir ? 0x80000000u : 0));
  };
  dir(root_at, static_cast<uint16_t>(types));
  entry(root_at + 16, 3, icon_dir_at, true);
  if (with_group) entry(root_at + 24, 14, group_dir_at, true);
  dir(icon_dir_at, static_cast<uint16_t>(n));
  for (uint32_t i = 0; i < entries; ++i) {
    // Each item has its own language directory of 24 bytes: a header and a single entry.
    uint32_t lang = lang_at + i * 24;
    if (i < n) {
      entry(icon_dir_at + 16 + 8 * i, i + 1, lang, true);
    } else {
      dir(group_dir_at, 1);
      entry(group_dir_at + 16, 1, lang, true);
    }
    dir(lang, 1);
    entry(lang + 16, 1033, data_entry_at + 16 * i, false);
    // Directory targets count from the start of the section, but a data entry needs an image
    // address, hence the added rva.
    Put32(s, data_entry_at + 16 * i, rva + blob_offsets[i]);
    Put32(s, data_entry_at + 16 * i + 4, static_cast<uint32_t>(blobs[i]->size()));
    std::memcpy(s.data() + blob_offsets[i], blobs[i]->data(), blobs[i]->size());
  }
  return s;
}

}  // namespace

std::string BuildPe(const std::vector<PeIconEntry>& icons, const PeLayout& layout) {
  // Both sizes are the fixed part, 112 or 96 bytes, plus 16 data directories of 8 bytes.
  const uint16_t optional_size = layout.pe32_plus ? 240 : 224;
  const uint16_t sections = layout.filler_bytes > 0 ? 2 : 1;
  // The 24 bytes are the 4-byte signature and the 20-byte COFF header.
  const size_t table_at = kPeHeaderAt + 24 + optional_size;
  const uint32_t headers_size = static_cast<uint32_t>(AlignUp(table_at + 40 * sections, kFileAlign));

  // With 1000 filler bytes, filler_raw is 1024, the resources get address 0x2000 and, after 512
  // bytes of headers, file offset 1536. With no filler they move up to 0x1000 and 512.
  const uint64_t filler_raw = AlignUp(layout.filler_bytes, kFileAlign);
  const uint32_t filler_rva = kSectionAlign;
  const uint32_t rsrc_rva = static_cast<uint32_t>(filler_rva + AlignUp(filler_raw, kSectionAlign));
  const std::string rsrc = ResourceSection(icons, layout.with_group, rsrc_rva);
  const uint64_t rsrc_raw_at = headers_size + filler_raw;

  std::string head(headers_size, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  Put32(head, 0x3c, kPeHeaderAt);
  std::memcpy(head.data() + kPeHeaderAt, "PE\0\0", 4);
  size_t coff = kPeHeaderAt + 4;
  Put16(head, coff, layout.pe32_plus ? 0x8664 : 0x14c);
  Put16(head, coff + 2, sections);
  Put16(head, coff + 16, optional_size);
  Put16(head, coff + 18, 0x0022);
  size_t opt = coff + 20;
  Put16(head, opt, layout.pe32_plus ? 0x20b : 0x10b);
  size_t dirs = opt + (layout.pe32_plus ? 112 : 96);
  Put32(head, opt + 32, kSectionAlign);
  Put32(head, opt + 36, kFileAlign);
  Put32(head, opt + 56, static_cast<uint32_t>(rsrc_rva + AlignUp(rsrc.size(), kSectionAlign)));  // image size
  Put32(head, opt + 60, headers_size);
  Put16(head, opt + 68, 2);  // GUI subsystem
  // The number of data directories sits just before the first. Resources are directory 2, hence 2
  // * 8 = 16 bytes further on.
  Put32(head, dirs - 4, 16);
  Put32(head, dirs + 16, rsrc_rva);
  Put32(head, dirs + 20, static_cast<uint32_t>(rsrc.size()));
  size_t t = table_at;
  if (layout.filler_bytes > 0) {
    std::memcpy(head.data() + t, ".text", 5);
    Put32(head, t + 8, static_cast<uint32_t>(filler_raw));
    Put32(head, t + 12, filler_rva);
    Put32(head, t + 16, static_cast<uint32_t>(filler_raw));
    Put32(head, t + 20, headers_size);
    Put32(head, t + 36, 0x60000020);
    t += 40;
  }
  std::memcpy(head.data() + t, ".rsrc", 5);
  Put32(head, t + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(head, t + 12, rsrc_rva);
  Put32(head, t + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(head, t + 20, static_cast<uint32_t>(rsrc_raw_at));
  Put32(head, t + 36, 0x40000040);

  std::string out = head;
  // Fills the gap between headers and resources; with no filler the headers already end there and
  // nothing is added.
  out.resize(rsrc_raw_at, '\xcc');
  out += rsrc;
  return out;
}

// Lays out an icon bitmap: a 40-byte header, the palette, the colour rows and then a 1-bit mask.
// With 8 bits or fewer argb is called twice per pixel, once for the palette and once for the
// index, so it must give the same colour both times.
std::vector<uint8_t> MakeIconBitmap(int width, int height, int bits,
                                    const std::function<uint32_t(int x, int y)>& argb) {
  std::vector<uint32_t> palette;
  std::map<uint32_t, uint8_t> index;
  if (bits <= 8) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint32_t rgb = argb(x, y) & 0xffffff;
        // Colours found after the palette is full are not added and are drawn with index 0: at 1
        // bit, a third colour takes on the first one.
        if (index.count(rgb) == 0 && palette.size() < (1u << bits)) {
          index[rgb] = static_cast<uint8_t>(palette.size());
          palette.push_back(rgb);
        }
      }
    }
  }
  // Rows are padded to 4 bytes: 17 pixels at 4 bits are 68 bits, so 12 bytes, and their mask row
  // takes 4.
  size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
  size_t mask_stride = (static_cast<size_t>(width) + 31) / 32 * 4;
  std::vector<uint8_t> v;
  Append32(v, 40);
  Append32(v, static_cast<uint32_t>(width));
  // Icon bitmaps state twice the height, because the mask rows are counted with the colour rows.
  Append32(v, static_cast<uint32_t>(height * 2));
  Append16(v, 1);
  Append16(v, static_cast<uint16_t>(bits));
  Append32(v, 0);
  Append32(v, static_cast<uint32_t>((stride + mask_stride) * height));
  Append32(v, 0);
  Append32(v, 0);
  Append32(v, static_cast<uint32_t>(palette.size()));
  Append32(v, 0);
  for (uint32_t c : palette) Append32(v, c);
  size_t pixels_at = v.size();
  v.resize(pixels_at + (stride + mask_stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up, so y = 0 lands in the last row of both the colours and the mask.
    uint8_t* row = v.data() + pixels_at + stride * (height - 1 - y);
    uint8_t* mask = v.data() + pixels_at + stride * height + mask_stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      uint32_t c = argb(x, y);
      // A set mask bit marks a transparent pixel, leftmost pixel in the highest bit: x = 10 sets
      // 0x20 in byte 1.
      if ((c >> 24) == 0) mask[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      if (bits == 32) {
        row[x * 4] = c & 0xff, row[x * 4 + 1] = (c >> 8) & 0xff, row[x * 4 + 2] = (c >> 16) & 0xff,
                row[x * 4 + 3] = c >> 24;
      } else if (bits == 24) {
        row[x * 3] = c & 0xff, row[x * 3 + 1] = (c >> 8) & 0xff, row[x * 3 + 2] = (c >> 16) & 0xff;
      } else {
        auto it = index.find(c & 0xffffff);
        uint8_t i = it == index.end() ? 0 : it->second;
        if (bits == 8) row[x] = i;
        // The left pixel of each pair takes the high four bits; the |= keeps what its neighbour
        // wrote.
        if (bits == 4) row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? i << 4 : i);
        if (bits == 1) row[x / 8] |= static_cast<uint8_t>(i << (7 - x % 8));
      }
    }
  }
  return v;
}

PeOffsets OffsetsOf(const std::string& pe) {
  PeOffsets o;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast to uint8_t comes first because a negative char would otherwise spread its sign over
    // the higher bytes.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(pe[at + i])) << (8 * i);
    return v;
  };
  o.pe_header = le32(0x3c);
  uint16_t optional_size = static_cast<uint16_t>(le32(o.pe_header + 20) & 0xffff);
  uint16_t sections = static_cast<uint16_t>(le32(o.pe_header + 6) & 0xffff);
  // Finds the last section header, which BuildPe gives to the resources whether or not there is a
  // filler section; its file offset is 20 bytes in.
  size_t last = o.pe_header + 24 + optional_size + 40 * (sections - 1);
  o.resource_raw = le32(last + 20);
  return o;
}

}  // namespace tarvo::platform::testing
