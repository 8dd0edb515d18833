// The profile of the mail file in hand: its initial values.
#include <cstring>

#include "analysis/analysis.h"

void InitProfile(MailFileProfile* profile) {
  memset(profile, 0, sizeof(*profile));
  profile->replicationOn = 1;
  SetTimeDateConstant(TIMEDATE_MINIMUM, &profile->oooLeave);
  SetTimeDateConstant(TIMEDATE_MINIMUM, &profile->oooReturn);
}
