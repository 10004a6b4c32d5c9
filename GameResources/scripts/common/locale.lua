-- common/locale: the player's chosen locale, for every thread's scripts.
--
-- The engine calls setLocale once per environment, right after building it, with the locale of
-- "gameConfig.xml" ("" when the player never chose one). Scripts read it with getLocale.

local locale = {}

local current = ""

function locale:setLocale(newLocale)
	if type(newLocale) ~= "string" then
		error("common/locale: setLocale expects a string, got " .. type(newLocale), 2)
	end
	current = newLocale
end

-- The locale text; "" when none was chosen.
function locale:getLocale()
	return current
end

return locale
