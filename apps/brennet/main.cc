// brennet: see brennet.h.
#include "brennet/brennet.h"

int main(int argc, char **argv)
{
   return BrennetMain(argc, argv);
}
