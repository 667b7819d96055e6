// Shared helpers of the VM-feature tests: owned sets and their dumps.
#ifndef VMFEATURE_TESTS_VMFEATURETESTUTIL_H
#define VMFEATURE_TESTS_VMFEATURETESTUTIL_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "vmFeature/vmFeature.h"

namespace vmftest {

struct Names {
   VMFeatureNames n;
   Names() { VMFeatureNames_Init(&n); }
   ~Names() { VMFeatureNames_Destroy(&n); }
};

struct Caps {
   VMFeatureCaps c;
   explicit Caps(Names &names) { VMFeatureCaps_Init(&c, &names.n); }
   ~Caps() { VMFeatureCaps_Destroy(&c); }
};

struct Reqs {
   VMFeatureReqs r;
   explicit Reqs(Names &names) { VMFeatureReqs_Init(&r, &names.n); }
   ~Reqs() { VMFeatureReqs_Destroy(&r); }
};

struct Masks {
   VMFeatureMasks *m;
   explicit Masks(VMFeatureMasks *masks = VMFeatureMasks_New()) : m(masks) {}
   ~Masks() { VMFeatureMasks_Free(m); }
};

inline std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

// "fullname=Type:Op:value" per requirement, in iteration order.
inline std::vector<std::string> Dump(const VMFeatureReqs *reqs)
{
   std::vector<std::string> out;
   VMFeatureReqs_ForEach(reqs, [](const VMFeatureReq *q, void *d) {
      auto *v = static_cast<std::vector<std::string> *>(d);
      v->push_back(Take(VMFeatureReq_FullName(q)) + "=" + Take(VMFeatureReq_Text(q)));
      return 0;
   }, &out);
   return out;
}

// "fullname=value" per capability, in iteration order.
inline std::vector<std::string> Dump(const VMFeatureCaps *caps)
{
   std::vector<std::string> out;
   VMFeatureCaps_ForEach(caps, [](const VMFeatureCap *c, void *d) {
      auto *v = static_cast<std::vector<std::string> *>(d);
      v->push_back(Take(VMFeatureCap_FullName(c)) + "=" + Take(VMFeature_ValueText(c->value)));
      return 0;
   }, &out);
   return out;
}

// The requirement text on name, "" when there is none.
inline std::string ReqText(const VMFeatureReqs *reqs, const char *name)
{
   VMFeatureReq q;
   if (!VMFeatureReqs_Get(reqs, name, &q)) {
      return "";
   }
   return Take(VMFeatureReq_Text(&q));
}

}  // namespace vmftest

#endif
