import { createApp } from 'vue';
import { createPinia } from 'pinia';
import {
  setClientPlatform,
  setDeviceIdProvider,
  setFixedProvider,
  setNetworkMonitor,
  setSecureStorage,
  setVpnBridge,
} from '@tessaline/core';
import App from './App.vue';
import { createAppRouter } from './router';
import { invoke, installDragRegions } from './host';
import { desktopSecureStorage } from './seams/secureStorage';
import { desktopNetworkMonitor } from './seams/networkMonitor';
import { desktopVpnBridge } from './seams/vpnBridge';
import { typefaceReady } from './typeface';
import './styles/index.css';

// Asked first: it loads while the application is set up.
const typeface = typefaceReady();

setSecureStorage(desktopSecureStorage);
setFixedProvider(__PANEL_ORIGIN__);
setNetworkMonitor(desktopNetworkMonitor);
setClientPlatform('windows');
setDeviceIdProvider(() => invoke<string>('install_id'));
setVpnBridge(desktopVpnBridge);

installDragRegions();

const app = createApp(App);
app.use(createPinia());
app.use(createAppRouter());
void typeface.then(() => app.mount('#app'));
