// The gate between callers and the library: see gate.h.
#include "core/gate.h"

int32_t skiffApiDepth = 0;

namespace {

// Library-wide settings recorded inside libcurl, one per apply function.
struct RecordedSetting {
   void (*apply)(uint32_t value);
   uint32_t value;
};
// As many as there are such setters.
constexpr int kMaxRecordedSettings = 4;
RecordedSetting recordedSettings[kMaxRecordedSettings];
int numRecordedSettings = 0;

// Applies the recorded settings in the order they were first made; those
// of a library that has ended meanwhile are dropped.
void SkiffApplyRecordedSettings(void)
{
   while (numRecordedSettings > 0) {
      RecordedSetting setting = recordedSettings[0];
      for (int i = 1; i < numRecordedSettings; i++) {
         recordedSettings[i - 1] = recordedSettings[i];
      }
      numRecordedSettings--;
      if (libraryState != nullptr && !libraryState->shutdownPending) {
         setting.apply(setting.value);
      }
   }
}

} // namespace

void SkiffRecordSetting(void (*apply)(uint32_t value), uint32_t value)
{
   for (int i = 0; i < numRecordedSettings; i++) {
      if (recordedSettings[i].apply == apply) {
         recordedSettings[i].value = value;
         return;
      }
   }
   if (numRecordedSettings == kMaxRecordedSettings) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   recordedSettings[numRecordedSettings++] = {apply, value};
}

SkiffApiScope::~SkiffApiScope()
{
   if (!SkiffInsideCurl()) {
      SkiffApplyRecordedSettings();
      if (skiffApiDepth == 1) {
         // The depth stays counted meanwhile: calls the work makes (a
         // source's operations at a start) are nested ones.
         SkiffRunDeferredWork();
         SkiffApplyRecordedSettings();
         if (fromHost) {
            // Completion procedures run here may record work of their own.
            SkiffDeliverStranded();
            SkiffRunDeferredWork();
            SkiffApplyRecordedSettings();
         }
      }
   }
   --skiffApiDepth;
}
