/* Installed as <quazimbrel.h> beside the quazimbrel/ folder of the public headers: the umbrella
 * header under its short name. */
#include "quazimbrel/quazimbrel.h"
