/*
 * Produces the archives the update tests unpack. Tar and ordinary ZIP files go through one
 * libarchive writer that differs only in format and filter. The DOS-style ZIP is put together byte
 * by byte, with local records and the central directory growing in two strings that are joined at
 * the end; zlib only supplies its checksums.
 */
#include "update/test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace keldaro::test {
namespace {

// Names and link targets are written as given, so a test can make a member such as "../evil". The
// ASSERT macros return from this function only: a failure marks the test as failed, but the caller
// carries on.
void writeWith(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the members independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be known before the header is written, because a tar header comes ahead of
        // its data and states its length.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case ArchiveEntry::Kind::HardLink:
        // libarchive has no file type for hard links: the member is a regular file whose hardlink
        // field names the other member, and no data follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()), static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the remaining data and the archive's end, so write errors can still show up
  // here.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// ZIP numbers are stored low byte first: 0x0403 becomes 03 04. Bits above the sixteenth are
// dropped, so longer names or more files than 65535 would not be recorded correctly.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, unsigned long v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}

}  // namespace

void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) { writeWith(path, entries, false); }
void writeZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) { writeWith(path, entries, true); }

void writeDosZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  for (const auto& [name, content] : files) {
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    // Taken before the local header is appended, since the central directory must point at its
    // start. With "pkg/Keldaro" holding "new", the first record takes 30 + 11 + 3 bytes, so a
    // second file would start at 44.
    unsigned long offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 10);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, 0x21);  // date
    put32(out, crc);
    // Compressed and uncompressed size, equal because the data is stored.
    put32(out, content.size());
    put32(out, content.size());
    put16(out, name.size());
    put16(out, 0);
    out += name;
    out += content;

    // The central record repeats the local fields and adds the attributes and the offset; its
    // values must agree with the local ones.
    put32(central, 0x02014b50);
    put16(central, 20);  // made by: MS-DOS, no Unix mode
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, content.size());
    put32(central, content.size());
    put16(central, name.size());
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  // Read before the directory is appended, as the end record needs the place where it begins.
  unsigned long centralOffset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in total: the same for an archive in one piece.
  put16(out, files.size());
  put16(out, files.size());
  put32(out, central.size());
  put32(out, centralOffset);
  put16(out, 0);
  std::ofstream(path, std::ios::binary) << out;
}


}  // namespace keldaro::test
