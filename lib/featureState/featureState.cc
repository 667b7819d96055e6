/*
 * The feature-switch table and its once-only initialisation.
 *
 * The table is built at compile time: the rows that the system reads take
 * their names and states from featureState.def; every other row is a
 * placeholder named UNUSED_SWITCH_<row>, off.  Nothing here changes after
 * load, so the initialisation only has to elect one caller and publish
 * "done".
 */
#include "featureState/featureState.h"
#include "featureState/featureStateInt.h"

#include <array>
#include <cstring>
#include <ctime>

namespace {

const uint8_t kOff = 0;
const uint8_t kOn = 1;

struct SwitchName {
   char text[40];
};

struct KnownSwitch {
   unsigned row;
   const char *name;
   int state;
};

constexpr KnownSwitch kKnown[] = {
#define FEATURE_SWITCH(row, id, name, state) {row, name, state},
#include "featureState/featureState.def"
#undef FEATURE_SWITCH
};

constexpr const KnownSwitch *
FindKnown(unsigned row)
{
   for (const KnownSwitch &k : kKnown) {
      if (k.row == row) {
         return &k;
      }
   }
   return nullptr;
}

constexpr SwitchName
MakeName(unsigned row)
{
   SwitchName n{};
   const KnownSwitch *k = FindKnown(row);
   const char *src = k != nullptr ? k->name : "UNUSED_SWITCH_";
   unsigned i = 0;
   for (; src[i] != '\0'; i++) {
      n.text[i] = src[i];
   }
   if (k == nullptr) {
      n.text[i++] = static_cast<char>('0' + row / 100);
      n.text[i++] = static_cast<char>('0' + row / 10 % 10);
      n.text[i++] = static_cast<char>('0' + row % 10);
   }
   return n;
}

constexpr std::array<SwitchName, FEATURE_STATE_COUNT> kNames = [] {
   std::array<SwitchName, FEATURE_STATE_COUNT> names{};
   for (unsigned row = 0; row < FEATURE_STATE_COUNT; row++) {
      names[row] = MakeName(row);
   }
   return names;
}();

static_assert(sizeof kKnown / sizeof kKnown[0] == 10);
static_assert(FindKnown(FEATURE_UsbMassStorage)->state == 0);

std::atomic<uint32_t> initWord{0};

constexpr std::array<FeatureState, FEATURE_STATE_COUNT> kRows = [] {
   std::array<FeatureState, FEATURE_STATE_COUNT> rows{};
   for (unsigned row = 0; row < FEATURE_STATE_COUNT; row++) {
      const KnownSwitch *k = FindKnown(row);
      rows[row] = {kNames[row].text, k != nullptr && k->state != 0 ? &kOn : &kOff};
   }
   return rows;
}();

} // namespace

extern "C" {

constinit const FeatureState *const featureStateTable = kRows.data();


void
FeatureState_Init(void)
{
   FeatureStateInitOnce(&initWord);
}


const uint8_t *
FeatureState_Lookup(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   for (unsigned row = 0; row < FEATURE_STATE_COUNT; row++) {
      if (strcmp(kRows[row].name, name) == 0) {
         return kRows[row].state;
      }
   }
   return nullptr;
}

} // extern "C"


namespace {

void
SleepAWhile(void)
{
   const struct timespec pause = {0, 100 * 1000};
   nanosleep(&pause, nullptr);
}

std::atomic<void (*)(void)> gPause{SleepAWhile};

} // namespace

bool
FeatureStateInitOnce(std::atomic<uint32_t> *word)
{
   uint32_t expected = 0;
   if (word->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      /* The table is constant: there is nothing to set up but the word. */
      word->store(2, std::memory_order_release);
      return true;
   }
   while (word->load(std::memory_order_acquire) != 2) {
      gPause.load()();
   }
   return false;
}

void
FeatureStateSetPause(void (*pause)(void))
{
   gPause.store(pause != nullptr ? pause : SleepAWhile);
}
