-- common/utility/steam: the main thread's link to the storefront.
--
-- The engine calls setBridge(steam) after every (re)build of the main-thread environment, with its
-- "VXSteam" object: createWorkshopID(callback), uploadMod(itemID, modInfo, updateDetails,
-- progressCallback, resultCallback), openURL(url), openStorePage(), getCurrentBetaName(),
-- showFloatingGamepadTextInput(mode, position, size) and showGamepadTextInput(callback,
-- characterLimit, existingText, description, multipleLines, password).

local steam = {
	bridge = nil,
}

function steam:setBridge(bridge)
	self.bridge = bridge
end

return steam
