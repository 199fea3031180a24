// Volume records: attach, mount, unmount, detach, entry checks, format at mount and the cluster
// plug-in.
#include <gtest/gtest.h>

#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

namespace {

using namespace fstest;

// Each test starts from a reset library and a new simulated disk with no card in it. A test makes
// an image with card(), puts it in with disk->insert() and attaches a Drive on the handle from
// part(). Inserting before or after the attach is part of what the tests vary.
class FsVolume : public ::testing::Test {
 protected:
  TempDir dir;
  ImgDisk* disk = nullptr;
  void SetUp() override {
    reset_all();
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
  }
  std::string card(const std::string& name, int fat = 16, uint32_t mib = 32,
                   const std::string& extra = "") {
    const std::string img = dir.file(name);
    // The size is in MiB: 32 << 20 is 33554432 bytes. The file is only built here, and the disk
    // sees it once a test inserts it.
    make_sparse(img, uint64_t{mib} << 20);
    must("mkfs.fat --invariant -F " + std::to_string(fat) + " " + extra + " '" + img + "'");
    return img;
  }
  uint32_t part() {
    uint32_t h = 0;
    // Only recorded, since the function returns a value. Handle 0 is one that attach refuses, as
    // the cache test shows.
    EXPECT_EQ(pdm_open_partition(disk->handle, 0, &h), 0);
    return h;
  }
};

TEST_F(FsVolume, LibInitRefusesUnknownConfiguration) {
  EXPECT_EQ(pf_lib_init(0x30000, 0), PF_E_ARG);
  EXPECT_EQ(pf_lib_init(0x40000, 0), PF_E_ARG);
  EXPECT_EQ(pf_last_error(), PF_E_ARG);
  EXPECT_EQ(pf_lib_init(0x10000, 7), 0);
  EXPECT_EQ(pf_lib.config, 0x10000u);
  EXPECT_EQ(pf_lib.param, 7u);
  EXPECT_EQ(pf_last_error(), 0);
  EXPECT_EQ(pf_get_current_volume(), &pf_lib.vol[0]);
  // Run after 0x10000 on purpose: the configuration has to be nonzero for this call to show that
  // it goes back to 0.
  EXPECT_EQ(pf_lib_init(0x20000, 0), 0);
  EXPECT_EQ(pf_lib.config, 0u);
}

TEST_F(FsVolume, LettersAndSlots) {
  const uint32_t h = part();
  // Each Drive sits in its own allocation, so its address stays the same while the vector grows.
  std::vector<std::unique_ptr<Drive>> drives;
  // Letter 0 asks for the next free one. Thirteen drives take 'A' to 'M' (i = 12 gives 'M'), and
  // the next finds no slot and keeps letter 0.
  for (int i = 0; i < 13; ++i) {
    drives.push_back(std::make_unique<Drive>(h, 0));
    ASSERT_EQ(pf_attach_drive(&*drives.back()), 0);
    EXPECT_EQ(drives.back()->rec.letter, 'A' + i);
    EXPECT_EQ(drives.back()->rec.status, PF_DRIVE_ATTACHED);  // no card yet
  }
  Drive extra(h, 0);
  EXPECT_EQ(pf_attach_drive(&extra), PF_E_NOVOLSLOT);
  EXPECT_EQ(extra.rec.letter, 0);
  // The table is full here, so it is emptied before explicit letters are tried. The new disk also
  // needs a partition handle of its own.
  reset_all();
  disk = new_disk();
  ASSERT_EQ(disk->open(), 0);
  const uint32_t h2 = part();
  // 'N' lies just past the last slot, '1' is no letter at all, and 'm' is stored as 'M', which
  // makes the later 'M' a duplicate.
  Drive n(h2, 'N'), one(h2, '1'), m(h2, 'm'), m2(h2, 'M');
  EXPECT_EQ(pf_attach_drive(&n), PF_E_LETTER);
  EXPECT_EQ(pf_attach_drive(&one), PF_E_ARG);
  EXPECT_EQ(pf_attach_drive(&m), 0);
  EXPECT_EQ(m.rec.letter, 'M');
  EXPECT_EQ(pf_attach_drive(&m2), PF_E_LETTER);
  EXPECT_EQ(pf_attach_drive(nullptr), PF_E_ARG);
}

TEST_F(FsVolume, CacheConfigurationIsChecked) {
  const uint32_t h = part();
  Drive single(h, 'D', 8, 4, 2, 4);  // one data page only
  EXPECT_EQ(pf_attach_drive(&single), PF_E_ARG);
  Drive no_part(0, 'D');
  EXPECT_EQ(pf_attach_drive(&no_part), PF_E_ARG);
  Drive misaligned(h, 'D');
  // Two bytes are enough to break the alignment that attach demands of the cache memory.
  misaligned.cfg.mem += 2;
  EXPECT_EQ(pf_attach_drive(&misaligned), PF_E_ARG);
  // Two pages of 512-byte sectors pass attach, but a card of 1024-byte sectors leaves one page.
  Drive small(h, 'D', 2, 4, 1, 2);
  ASSERT_EQ(pf_attach_drive(&small), 0);
  disk->insert(card("k.img", 16, 32, "-S 1024"), 1024);
  // Index 3 is the slot of 'D', counted from 'A' as 0.
  EXPECT_EQ(pf_check_read(&pf_lib.vol[3]), PF_E_NOCACHE);
  // The mount left nothing mounted, so a card that fits mounts.
  disk->insert(card("k2.img"), 512);
  EXPECT_EQ(pf_check_read(&pf_lib.vol[3]), 0);
  // Without cache settings (a null drive) a drive attaches but never mounts.
  Drive no_cache(h, 'E');
  // Cleared between construction and attach, so attach sees a drive without cache settings.
  no_cache.rec.cache = nullptr;
  ASSERT_EQ(pf_attach_drive(&no_cache), 0);
  EXPECT_EQ(no_cache.rec.letter, 'E');
  EXPECT_NE(pf_check_read(pf_volume_of_letter('e')), PF_OK);
  EXPECT_NE(pf_mount_core('E'), PF_OK);
}

TEST_F(FsVolume, CardArrivingAfterAttachMountsAtTheNextCheck) {
  Drive d(part(), 'D');
  ASSERT_EQ(pf_attach_drive(&d), 0);
  PF_VOLUME* vol = pf_volume_of_letter('d');
  // Checking access also tries to mount. Without a card it reports "not mounted", while an
  // explicit mount request is refused as a bad argument.
  EXPECT_EQ(pf_check_read(vol), PF_E_NOTMOUNTED);
  EXPECT_EQ(pf_mount_core('D'), PF_E_ARG);  // no medium
  disk->insert(card("c.img"));
  EXPECT_EQ(pf_check_read(vol), 0);
  EXPECT_EQ(pf_lib.mounted, 1u);
  EXPECT_EQ(pf_get_cwd(vol, &vol->cwd), 0);
  // FAT numbers its data clusters from 2, so 1 cannot be mistaken for a real directory's first
  // cluster. pf_is_cwd answers -1 for a match and 0 otherwise.
  EXPECT_EQ(vol->cwd.start_cluster, 1u);
  EXPECT_EQ(pf_is_cwd(vol, 1), -1);
  EXPECT_EQ(pf_is_cwd(vol, 5), 0);
  disk->wp = true;
  // The same image goes in again with write protection set beforehand. Only the write check may
  // fail.
  disk->insert(disk->path);
  EXPECT_EQ(pf_check_write(vol), PF_E_WP);
  EXPECT_EQ(pf_check_read(vol), 0);
}

TEST_F(FsVolume, UnmountDetachAndOpenFiles) {
  disk->insert(card("u.img"));
  Drive d(part(), 'D');
  ASSERT_EQ(pf_attach_drive(&d), 0);
  // The card was in before the attach, so the attach itself mounted it and all three bits are set.
  ASSERT_EQ(d.rec.status, PF_DRIVE_ATTACHED | PF_DRIVE_MOUNTED | PF_DRIVE_PRESENT);
  PF_VOLUME* vol = pf_volume_of_letter('D');
  EXPECT_EQ(pf_detach_core('D'), PF_E_ARG);  // still mounted
  // Fakes an open file by setting the counter. Mode 0 then refuses to unmount, and mode 1 unmounts
  // anyway but returns 1 instead of 0.
  vol->open_files = 1;
  EXPECT_EQ(pf_unmount_core('D', 0), PF_E_OPEN);
  EXPECT_EQ(pf_last_error(), PF_E_OPEN);
  EXPECT_EQ(pf_unmount_core('D', 1), 1);
  EXPECT_FALSE(vol->flags & PF_VOL_MOUNTED);
  // Unmounting a volume that is no longer mounted succeeds, whereas a second detach is an error.
  EXPECT_EQ(pf_unmount_core('D', 0), 0);
  EXPECT_EQ(pf_unmount_core('D', 2), PF_E_ARG);
  EXPECT_EQ(pf_mount_core('D'), 0);
  EXPECT_EQ(pf_unmount_core('D', 0), 0);
  EXPECT_EQ(pf_lib.mounted, 0u);
  EXPECT_EQ(pf_detach_core('D'), 0);
  EXPECT_EQ(pf_lib.attached, 0u);
  EXPECT_EQ(pf_detach_core('D'), PF_E_ARG);
  EXPECT_EQ(pf_last_driver_error('$'), PF_E_ARG);
}

TEST_F(FsVolume, DriverErrorsKeepTheDriversCode) {
  disk->insert(card("e.img"));
  Drive d(part(), 'D');
  ASSERT_EQ(pf_attach_drive(&d), 0);
  PF_VOLUME* vol = pf_volume_of_letter('D');
  const uint32_t s = vol->first_data_sector + 8;
  // The 5 is the driver's own code. The read returns the library's general PF_E_DRIVER, and the 5
  // must then come back per drive, from the library record and through pf_errnum_of.
  disk->faults.push_back(Fault{true, s, s + 1, 5, 1});
  uint8_t buf[16];
  uint32_t done = 0;
  EXPECT_EQ(pf_data_read_part(vol, buf, s, 0, 16, &done, 0), PF_E_DRIVER);
  EXPECT_EQ(pf_last_driver_error('D'), 5);
  EXPECT_EQ(pf_lib.last_driver_error, 5);
  EXPECT_EQ(pf_errnum_of(PF_E_DRIVER), 5);
}

TEST_F(FsVolume, FormatAtMountBuildsEmptyFatsAndRoot) {
  for (int fat : {12, 16, 32}) {
    SCOPED_TRACE(fat);
    // Called by hand so that every FAT type gets a reset library and a new disk, since the
    // previous turn leaves its drive attached.
    SetUp();
    const std::string img = card("f.img", fat, fat == 32 ? 64 : fat == 16 ? 32 : 8);
    // A.TXT goes in before the mount, so its absence afterwards shows that the root directory was
    // emptied.
    must("echo hello > " + dir.file("a.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' " +
         dir.file("a.txt") + " ::A.TXT");
    disk->extra_media_flags = PDM_MEDIA_FORMAT_AT_MOUNT;
    disk->insert(img);
    Drive d(part(), 'D');
    ASSERT_EQ(pf_attach_drive(&d), 0);
    ASSERT_EQ(d.rec.status & PF_DRIVE_MOUNTED, PF_DRIVE_MOUNTED) << pf_last_error();
    EXPECT_STREQ(pf_lib.vol[3].label, "NO NAME    ");
    // fsck.fat and mdir read the image file and cannot see what the library holds in memory, so
    // the unmount comes first.
    ASSERT_EQ(pf_unmount_core('D', 0), 0);
    const Fsck f = fsck(img);
    EXPECT_EQ(f.messages, "");
    const std::string dirlist = run("MTOOLS_SKIP_CHECK=1 mdir -i '" + img + "' ::").out;
    // mdir pads the name to 8 columns and adds a space before the extension, hence the eight
    // spaces.
    EXPECT_EQ(dirlist.find("A        TXT"), std::string::npos) << dirlist;
  }
}

// Records the callbacks as one string of words, each followed by a space, so a single comparison
// checks both which ones ran and in what order.
struct PluginLog {
  std::string calls;
  uint32_t last_ctx = 0;
};
// Global because the callbacks are plain functions with no object to write to. The test clears it
// before use.
PluginLog plog;
int32_t pl_open(uint32_t c) { plog.calls += "open "; plog.last_ctx = c; return 0; }
int32_t pl_close(uint32_t c) { plog.calls += "close "; plog.last_ctx = c; return 0; }
int32_t pl_mount(uint32_t c, uint32_t m) {
  plog.calls += "mount" + std::to_string(m) + " ";
  plog.last_ctx = c;
  return 0;
}
int32_t pl_unmount(uint32_t c, uint32_t m) {
  plog.calls += "unmount" + std::to_string(m) + " ";
  plog.last_ctx = c;
  return 0;
}
// Logs the event number but leaves last_ctx alone, so an event does not replace the handle
// recorded before it.
int32_t pl_event(uint32_t, uint32_t e) { plog.calls += "event" + std::to_string(e) + " "; return 0; }
int32_t pl_sixth(uint32_t) { return 0; }
int32_t pl_alloc(uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*) { return -2; }
int32_t pl_used(uint32_t, uint32_t, uint32_t) { return 0; }
int32_t pl_freed(uint32_t, uint32_t, uint32_t) { return 0; }
intptr_t pl_request(uint32_t c, uint32_t w, void*) {
  plog.last_ctx = c;
  PF_GEOMETRY g{};
  // The plug-in asks for the geometry with the handle it was given.
  return w == 1 ? pf_volume_geometry(c, &g) * 1000 + g.bytes_per_sector : 77;
}
// Filled by position, so the order must follow the fields of PF_PLUGIN_OPS.
const PF_PLUGIN_OPS plugin = {pl_open, pl_close, pl_mount, pl_unmount, pl_event,
                              pl_sixth, pl_alloc, pl_used, pl_freed, pl_request};

TEST_F(FsVolume, PluginIsCalledWithStampedHandles) {
  plog = {};
  disk->insert(card("p.img", 32, 64));
  Drive d(part(), 'D');
  ASSERT_EQ(pf_attach_drive(&d), 0);
  EXPECT_EQ(pf_plugin_request('D', 1, nullptr), -1);
  EXPECT_EQ(pf_last_error(), PF_E_NOPLUGIN);
  // Tried before the complete table is installed, because a second installation is refused with
  // the same error and would hide the reason.
  PF_PLUGIN_OPS partial = plugin;
  partial.sixth = nullptr;
  EXPECT_EQ(pf_set_plugin('D', &partial, 0), PF_E_ARG);
  ASSERT_EQ(pf_set_plugin('D', &plugin, 9), 0);
  EXPECT_EQ(plog.calls, "open mount0 ");
  // The low half of the handle holds 06 and the slot number, 3 for 'D'. The high half is a stamp
  // that is never 0 here.
  EXPECT_EQ(plog.last_ctx & 0xFFFF, 0x603u);
  EXPECT_NE(plog.last_ctx >> 16, 0u);
  EXPECT_EQ(pf_plugin_request('D', 1, nullptr), 512);
  // The handle seen during the request is already stale, while the one now stored in the volume is
  // accepted.
  EXPECT_EQ(pf_handle_owner(plog.last_ctx), -1);  // the stamp moved on after the call
  EXPECT_EQ(pf_handle_owner(pf_lib.vol[3].plugin_ctx), 0);
  EXPECT_EQ(pf_handle_owner(0x1234), -1);
  EXPECT_EQ(pf_set_plugin('D', &plugin, 9), PF_E_ARG);  // one is installed
  // Ejecting only sends the event. The plug-in's unmount call follows at the next access check,
  // which finds the card gone.
  disk->eject();
  EXPECT_EQ(plog.calls, "open mount0 event2 ");
  EXPECT_EQ(pf_check_read(&pf_lib.vol[3]), PF_E_NOTMOUNTED);
  EXPECT_EQ(plog.calls, "open mount0 event2 unmount1 ");
  ASSERT_EQ(pf_set_plugin('D', nullptr, 0), 0);
  EXPECT_EQ(plog.calls, "open mount0 event2 unmount1 close ");
  EXPECT_EQ(pf_set_plugin('D', nullptr, 0), PF_E_ARG);
  // Stamp 0xFFFF wraps to 1, skipping 0, and the low half is rebuilt for slot 3.
  EXPECT_EQ(pf_stamp_next(0xFFFF0612, 3), 0x00010603u);
}

}  // namespace
