/* Compiled as C11 in every build: pbxdriver.h and pbxdriver_texts.h must
 * stay valid C. The callback below is declared the way a C host declares its
 * own, and the texts are used the ways a C host uses them. */
#include "pbxdriver.h"
#include "pbxdriver_texts.h"

#include <stdio.h>

static const char *const kHeaders[] = {PBX_TEXT_FULL_RECORD, PBX_TEXT_PARTIAL_LINE,
                                       PBX_TEXT_SHORT_LINE, PBX_TEXT_NOT_SENDABLE};

static int StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static void PBX_CALLBACK CheckLog(void *host, const Timestamp *time, const char *text) {
  int *seen = (int *)host;
  size_t i;
  (void)time;
  if (strcmp(text, PBX_TEXT_EXECUTED) == 0 || strcmp(text, PBX_TEXT_REFUSED) == 0) ++*seen;
  if (StartsWith(text, PBX_TEXT_OUTGOING_CALL) || StartsWith(text, PBX_TEXT_INTERNAL_CALL) ||
      StartsWith(text, PBX_TEXT_WRONG_DATE_CALL)) {
    ++*seen;
  }
  for (i = 0; i < sizeof kHeaders / sizeof kHeaders[0]; ++i) {
    if (strcmp(text, kHeaders[i]) == 0) ++*seen;
  }
}

int PbxDriverCheckAsC(void);
int PbxDriverCheckAsC(void) {
  DriverContext context;
  HostString text;
  char given_up[80];
  int seen = 0;
  memset(&context, 0, sizeof context);
  context.host = &seen;
  context.Log = CheckLog;
  if (HostStringMake(&text) != 0) return -1;
  HostStringRelease(&text);
  snprintf(given_up, sizeof given_up, PBX_TEXT_GIVEN_UP_FORMAT, 3);
  context.Log(context.host, NULL, given_up);
  return seen == 0 ? 0 : -1;
}
