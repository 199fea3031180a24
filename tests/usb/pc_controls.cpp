// What a PC's camera and sound tools do with a USB camera's controls, through the kernel's own
// interfaces (V4L2 and ALSA control ioctls), for a guest too small for v4l2-ctl and amixer:
//   pc_controls formats DEV           one line per format, frame size and frame interval:
//                                     "fmt FOURCC WxH N/D"
//   pc_controls ctrl DEV ID VALUE     VIDIOC_S_CTRL then VIDIOC_G_CTRL: "ctrl ID VALUE"
//   pc_controls mixer CARD NAME VALUE writes the first value of the mixer element NAME of
//                                     /dev/snd/controlC<CARD> (volume in its own steps, or
//                                     "min" or "max"; switch 0 or 1) and prints
//                                     "mixer NAME VALUE" as read back
// Exits 0 when every call succeeded.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int xioctl(int fd, unsigned long req, void* arg) {
  int rc;
  do rc = ioctl(fd, req, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

int formats(const char* dev) {
  const int fd = open(dev, O_RDWR);
  if (fd < 0) return std::perror(dev), 1;
  for (v4l2_fmtdesc f{.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE}; xioctl(fd, VIDIOC_ENUM_FMT, &f) == 0;
       ++f.index) {
    const char cc[5] = {static_cast<char>(f.pixelformat), static_cast<char>(f.pixelformat >> 8),
                        static_cast<char>(f.pixelformat >> 16),
                        static_cast<char>(f.pixelformat >> 24), 0};
    for (v4l2_frmsizeenum s{.index = 0, .pixel_format = f.pixelformat};
         xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) == 0; ++s.index) {
      if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
      v4l2_frmivalenum i{};
      i.pixel_format = f.pixelformat;
      i.width = s.discrete.width;
      i.height = s.discrete.height;
      for (; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &i) == 0; ++i.index) {
        if (i.type != V4L2_FRMIVAL_TYPE_DISCRETE) continue;
        std::printf("fmt %s %ux%u %u/%u\n", cc, s.discrete.width, s.discrete.height,
                    i.discrete.numerator, i.discrete.denominator);
      }
    }
  }
  close(fd);
  return 0;
}

int ctrl(const char* dev, unsigned id, int value) {
  const int fd = open(dev, O_RDWR);
  if (fd < 0) return std::perror(dev), 1;
  v4l2_control c{id, value};
  if (xioctl(fd, VIDIOC_S_CTRL, &c) != 0) return std::perror("VIDIOC_S_CTRL"), close(fd), 1;
  c.value = 0;
  if (xioctl(fd, VIDIOC_G_CTRL, &c) != 0) return std::perror("VIDIOC_G_CTRL"), close(fd), 1;
  std::printf("ctrl %u %d\n", id, c.value);
  close(fd);
  return 0;
}

int mixer(const char* card, const char* name, const char* given) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/snd/controlC%s", card);
  const int fd = open(path, O_RDWR);
  if (fd < 0) return std::perror(path), 1;
  snd_ctl_elem_list list{};
  if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) return std::perror("ELEM_LIST"), close(fd), 1;
  std::vector<snd_ctl_elem_id> ids(list.count);
  list.space = list.count;
  list.pids = ids.data();
  if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) return std::perror("ELEM_LIST"), close(fd), 1;
  for (unsigned k = 0; k < list.used; ++k) {
    if (std::strcmp(reinterpret_cast<const char*>(ids[k].name), name) != 0) continue;
    snd_ctl_elem_info info{};
    info.id = ids[k];
    if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) != 0) return std::perror("ELEM_INFO"), close(fd), 1;
    long value = std::strtol(given, nullptr, 0);
    if (std::strcmp(given, "min") == 0) value = info.value.integer.min;
    if (std::strcmp(given, "max") == 0) value = info.value.integer.max;
    snd_ctl_elem_value v{};
    v.id = ids[k];
    v.value.integer.value[0] = value;
    if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_WRITE, &v) < 0) return std::perror("ELEM_WRITE"), close(fd), 1;
    std::memset(&v.value, 0, sizeof v.value);
    if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v) != 0) return std::perror("ELEM_READ"), close(fd), 1;
    std::printf("mixer %s %ld\n", name, v.value.integer.value[0]);
    close(fd);
    return 0;
  }
  std::printf("FAIL: no mixer element \"%s\"; the card has:", name);
  for (unsigned k = 0; k < list.used; ++k) std::printf(" \"%s\"", ids[k].name);
  std::printf("\n");
  close(fd);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "formats") == 0) return formats(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "ctrl") == 0)
    return ctrl(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)),
                std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "mixer") == 0)
    return mixer(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: pc_controls formats DEV | ctrl DEV ID VALUE | mixer CARD NAME VALUE\n");
  return 2;
}
