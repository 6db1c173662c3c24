// The one way the application reaches the desktop program.
export { invoke, listen, type Unlisten, type NativeBridge } from './bridge';
export { appWindow, installDragRegions, DRAG_REGION_ATTRIBUTE } from './window';
export { shellOpen, openExternalLink } from './shell';
