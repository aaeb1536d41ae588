// Runs in a frame: sends every kind of body to the bridge and hands the answers to the parent page.
window.sendEveryBody("window_zoom").then((answers) => parent.postMessage({ answers }, "*"));
