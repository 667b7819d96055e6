/*
 * A small TPM emulator: enough of the framed protocol for the client's
 * commands, with the emulator's own requests for its NVRAM image, log lines
 * and endorsement-key data.  Its environment is empty, so knobs come from
 * "tpm2emu.settings" beside the program (lines "name=value"):
 *    replySequence=+1     offset added to the sequence number of replies
 *    replyLength=N        announce N payload bytes in the power-on reply
 *    replyStatus=N        answer power-on with status N
 *    stall=1              never answer power-on
 * It records its arguments, environment and descriptors in "<program>.record".
 */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Answers a client over two inherited descriptors, one frame at a time: main reads a request, acts
// on its command and replies with the command plus one. While a request is open, Ask may send a
// request in the other direction over the same descriptors and take the very next frame as its
// answer, so both sides must work in lockstep. The descriptors, the settings and the counter for
// its own requests are shared globals, filled in before the loop starts. The loop ends when the
// input closes, a frame is refused or command 4 arrives.
extern char **environ;

namespace {

int gIn = -1;
int gOut = -1;
// Numbers only the requests sent by Ask; replies reuse the sequence of the request they answer.
uint16_t gSeq = 0;
std::map<std::string, std::string> gSettings;

// With the top bit of length set, the field is a negative status and no payload follows.
struct Frame {
   uint16_t command = 0;
   uint16_t sequence = 0;
   uint32_t length = 0;
   std::vector<uint8_t> payload;
};

// A pipe may hand over fewer bytes than asked for, so the loop goes on until n is used up; end of
// input counts as failure, even in the middle of a frame.
bool ReadAll(void *buf, size_t n)
{
   uint8_t *p = static_cast<uint8_t *>(buf);
   while (n > 0) {
      ssize_t got = read(gIn, p, n);
      if (got <= 0) {
         return false;
      }
      p += got;
      n -= (size_t)got;
   }
   return true;
}

bool WriteAll(const void *buf, size_t n)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   while (n > 0) {
      ssize_t put = write(gOut, p, n);
      if (put <= 0) {
         return false;
      }
      p += put;
      n -= (size_t)put;
   }
   return true;
}

bool Receive(Frame *f)
{
   uint8_t h[8];
   if (!ReadAll(h, 8)) {
      return false;
   }
   // Header fields are big-endian: 00 02 00 07 00 00 00 04 is command 2, sequence 7, with 4
   // payload bytes.
   f->command = (uint16_t)(h[0] << 8 | h[1]);
   f->sequence = (uint16_t)(h[2] << 8 | h[3]);
   f->length = (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
   f->payload.clear();
   if ((f->length & 0x80000000u) == 0) {
      // The bound is checked before the resize, so a wild length cannot cause a huge allocation;
      // 0x10000 itself still passes.
      if (f->length > 0x10000) {
         return false;
      }
      f->payload.resize(f->length);
      return f->length == 0 || ReadAll(f->payload.data(), f->length);
   }
   return true;
}

// The length field is passed apart from the payload so that a status can travel in it: -2 goes out
// as FF FF FF FE with an empty payload.
bool Send(uint16_t command, uint16_t sequence, uint32_t lengthField,
          const std::vector<uint8_t> &payload)
{
   uint8_t h[8] = {(uint8_t)(command >> 8), (uint8_t)command, (uint8_t)(sequence >> 8),
                   (uint8_t)sequence, (uint8_t)(lengthField >> 24), (uint8_t)(lengthField >> 16),
                   (uint8_t)(lengthField >> 8), (uint8_t)lengthField};
   return WriteAll(h, 8) && (payload.empty() || WriteAll(payload.data(), payload.size()));
}

/* One request of ours; the reply's length field (a status when negative). */
bool Ask(uint16_t command, const std::vector<uint8_t> &payload, Frame *answer)
{
   uint16_t seq = gSeq++;
   if (!Send(command, seq, (uint32_t)payload.size(), payload) || !Receive(answer)) {
      return false;
   }
   // Anything but the matching answer fails, for instance 0x8002 answered by other than 0x8003;
   // the frame read is then used up and not handed back to main.
   return answer->command == command + 1 && answer->sequence == seq;
}

long Setting(const char *name, long def)
{
   auto it = gSettings.find(name);
   // Base 0 accepts "+1", "16" and "0x10" alike; a value without digits counts as 0, not as the
   // default.
   return it == gSettings.end() ? def : strtol(it->second.c_str(), nullptr, 0);
}

std::vector<uint8_t> NewImage(bool v159)
{
   std::vector<uint8_t> image(v159 ? 0x8000 : 16384, 0);
   if (v159) {
      static const uint8_t hdr[12] = {0x00, 'M', 'P', 'T', 'v', 'V', 'R', 'N', 159, 0, 0, 0};
      memcpy(image.data(), hdr, sizeof hdr);
   }
   return image;
}

// Called before the descriptors are checked, so a start that main refuses still leaves its record.
void Record(const std::string &program, int argc, char **argv)
{
   std::ofstream out(program + ".record");
   for (int i = 0; i < argc; i++) {
      out << "arg " << argv[i] << "\n";
   }
   int envCount = 0;
   for (char **e = environ; *e != nullptr; e++) {
      envCount++;
   }
   out << "env " << envCount << "\n";
   DIR *d = opendir("/proc/self/fd");
   std::vector<int> fds;
   if (d != nullptr) {
      while (struct dirent *e = readdir(d)) {
         if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) {
            fds.push_back(atoi(e->d_name));
         }
      }
      closedir(d);
   }
   // The folder listing has no promised order; sorting keeps the record comparable between runs.
   std::sort(fds.begin(), fds.end());
   out << "fds";
   for (int fd : fds) {
      /* The record file itself is not one the program was given. */
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0 && std::string(target, (size_t)n).find(".record") != std::string::npos) {
         continue;
      }
      out << " " << fd;
   }
   out << "\n";
}

}  // namespace

int main(int argc, char **argv)
{
   for (int i = 1; i < argc; i++) {
      if (strncmp(argv[i], "-r", 2) == 0) {
         gIn = atoi(argv[i] + 2);
      } else if (strncmp(argv[i], "-w", 2) == 0) {
         gOut = atoi(argv[i] + 2);
      }
   }
   std::string program = argv[0];
   // Without a slash rfind gives npos, and npos + 1 wraps to 0, so dir is empty and the settings
   // are looked for in the current folder.
   std::string dir = program.substr(0, program.rfind('/') + 1);
   bool v159 = program.size() > 5 && program.compare(program.size() - 5, 5, "-v159") == 0;
   Record(program, argc, argv);
   std::ifstream settings(dir + "tpm2emu.settings");
   for (std::string line; std::getline(settings, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
         gSettings[line.substr(0, eq)] = line.substr(eq + 1);
      }
   }
   if (gIn < 0 || gOut < 0) {
      fprintf(stderr, "tpm2emu: -r<fd> and -w<fd> are required\n");
      return 2;
   }
   // The cast makes -1 into 65535, and the sum is cut to 16 bits again when sent: sequence 5 is
   // then answered as 4.
   uint16_t offset = (uint16_t)Setting("replySequence", 0);
   std::vector<uint8_t> nvram;
   Frame f;
   while (Receive(&f)) {
      Frame answer;
      std::vector<uint8_t> reply;
      int32_t status = 0;
      switch (f.command) {
      case 2: {
         if (Setting("stall", 0) != 0) {
            // Requests are still read and dropped, so the client's writes do not block and the
            // program ends once the client closes its side.
            while (Receive(&f)) {
            }
            return 0;
         }
         if (!Ask(0x8002, {}, &answer)) {
            return 1;
         }
         nvram = answer.payload;
         // Empty when the client sent no bytes or answered with a status; a fresh image is then
         // made and handed over to be stored before power-on succeeds.
         if (nvram.empty()) {
            nvram = NewImage(v159);
            if (!Ask(0x8004, nvram, &answer) || answer.length != 0) {
               status = -2;
            }
         }
         std::string text = "powered on, revision " + std::string(v159 ? "1.59" : "1.16");
         std::vector<uint8_t> line(text.begin(), text.end());
         line.push_back(0);
         Ask(0x8006, line, &answer);
         long length = Setting("replyLength", -1);
         if (length >= 0) {
            // Built by hand because the announced length may differ from what follows: above
            // 0x10000 only the header is sent. The continue below skips the ordinary reply.
            uint8_t h[8] = {0, 3, (uint8_t)(f.sequence >> 8), (uint8_t)f.sequence,
                            (uint8_t)(length >> 24), (uint8_t)(length >> 16),
                            (uint8_t)(length >> 8), (uint8_t)length};
            WriteAll(h, 8);
            std::vector<uint8_t> body(length <= 0x10000 ? (size_t)length : 0, 0x5a);
            if (!body.empty()) {
               WriteAll(body.data(), body.size());
            }
            continue;
         }
         // The status so far is the default, so a failed store of the image is still reported
         // unless the setting replaces it.
         status = (int32_t)Setting("replyStatus", status);
         break;
      }
      case 4:
         Send(5, (uint16_t)(f.sequence + offset), 0, {});
         return 0;
      case 20: {
         nvram = NewImage(v159);
         if (!Ask(0x8004, nvram, &answer) || answer.length != 0) {
            status = -2;
            break;
         }
         static const char csr[] = "certificate signing request";
         // The size less one leaves out the terminating zero, unlike the log line above, which is
         // sent with one.
         Ask(0x8008, std::vector<uint8_t>(csr, csr + sizeof csr - 1), &answer);
         break;
      }
      case 22:
         Ask(0x800A, f.payload, &answer);
         break;
      case 24:
      case 26:
         break;
      default:
         status = -1;
         break;
      }
      if (status != 0) {
         Send((uint16_t)(f.command + 1), (uint16_t)(f.sequence + offset), (uint32_t)status, {});
      } else {
         Send((uint16_t)(f.command + 1), (uint16_t)(f.sequence + offset), (uint32_t)reply.size(),
              reply);
      }
   }
   return 0;
}
