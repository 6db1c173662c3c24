import { invoke } from './bridge';

// Window control of the calling window, through the framework's own window commands.
export const appWindow = {
  minimize: () => invoke<null>('plugin:window|minimize'),
  maximize: () => invoke<null>('plugin:window|maximize'),
  unmaximize: () => invoke<null>('plugin:window|unmaximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  hide: () => invoke<null>('plugin:window|hide'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  toggleMaximize: () => invoke<null>('plugin:window|internal_toggle_maximize'),
};

export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

// A left press directly on a marked element moves the window; a double click toggles maximize.
export function installDragRegions(root: Document = document): () => void {
  const marked = (event: MouseEvent) =>
    event.target instanceof Element && event.target.hasAttribute(DRAG_REGION_ATTRIBUTE);
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || !marked(event)) return;
    event.preventDefault();
    if (event.detail === 2) appWindow.toggleMaximize().catch(() => {});
    else appWindow.startDragging().catch(() => {});
  };
  root.addEventListener('mousedown', onMouseDown);
  return () => root.removeEventListener('mousedown', onMouseDown);
}
