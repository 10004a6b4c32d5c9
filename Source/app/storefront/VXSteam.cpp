#include "app/storefront/VXSteam.h"

VXSteam::VXSteam() { initialised = storefront_.init(); }

uint64_t VXSteam::userID() const { return storefront_.userID(); }

void VXSteam::updateWorkshopFolders() {
  workshopFolders.clear();
  if (!initialised) return;
  workshopFolders = storefront_.installedItemFolders();
}
