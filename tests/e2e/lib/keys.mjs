// Key presses as the user makes them, sent through WebDriver's actions to whatever has the
// keyboard focus in the real window. Under Xvfb there is no window manager, so the session
// first switches to the window's handle: without that the window never gets the keyboard
// focus and :focus-visible never matches.

const KEYS = {
  Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Escape: '\uE00C', Space: '\uE00D',
  End: '\uE010', Home: '\uE011', ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014',
  ArrowDown: '\uE015', F10: '\uE03A',
};

// Switches the session to the program's window, so that key presses reach the page.
export async function focusWindow(driver) {
  const handles = await driver.request('GET', driver.sessionPath('/window/handles'));
  if (!Array.isArray(handles) || !handles.length) throw new Error('the session has no window');
  await driver.request('POST', driver.sessionPath('/window'), { handle: handles[0] });
}

// Presses the named keys together (the first ones held, as Shift in press('Shift', 'Tab'))
// and lets them go in the reverse order.
export async function press(driver, ...names) {
  for (const n of names) if (!(n in KEYS)) throw new Error(`no WebDriver code for the key ${n}`);
  const down = names.map((n) => ({ type: 'keyDown', value: KEYS[n] }));
  const up = names.slice().reverse().map((n) => ({ type: 'keyUp', value: KEYS[n] }));
  await driver.request('POST', driver.sessionPath('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await driver.request('DELETE', driver.sessionPath('/actions'));
}
